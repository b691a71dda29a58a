// The global settings: name/value rows of the settings table, some of them
// RSA-encrypted, read into a SETTINGS record.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "brivane/bvlang.h"
#include "brivane/libbvl.h"
#include "brivane/libcrypt.h"
#include "brivane/libgeneral.h"
#include "internal/copy.h"
#include "internal/dbquery.h"
#include "internal/owners.h"
#include "internal/trace.h"

namespace {

// The statement's WHERE list names exactly these 47 keys.
#define BV_SETTINGS_STATEMENT \
    "SELECT `name`, `value` FROM `%ssettings` AS `settings` WHERE `name`='default_ssh_port' OR " \
    "`name`='default_ssh_user' OR `name`='timeout' OR `name`='use_dns' OR `name`='log_ssh' OR " \
    "`name`='internal_cmds' OR `name`='cmd_ctrl' OR `name`='cmd_guard' OR `name`='mexec_concurrency' OR " \
    "`name`='sec_code_retry' OR `name`='two_factor_auth' OR `name`='googlekey_reuse' OR " \
    "`name`='hide_server_details' OR `name`='sakep' OR `name`='sakepo' OR `name`='term_title' OR " \
    "`name`='encrypt_logs' OR `name`='shell_access_notify' OR `name`='web_auth' OR `name`='env_vars' OR " \
    "`name`='default_lang' OR `name`='nologin_days' OR `name`='eyc' OR `name`='eys' OR `name`='pwexp_days' OR " \
    "`name`='edikey' OR `name`='edskey' OR `name`='edhost' OR `name`='edakey' OR `name`='duo_email_user' OR " \
    "`name`='shell_activity_timeout' OR `name`='shell_activity_server' OR `name`='login_fail_notification' OR " \
    "`name`='change_notifications' OR `name`='user_pass_through' OR `name`='enable_duo' OR " \
    "`name`='enable_yubikey' OR `name`='enable_google_authenticator' OR `name`='enable_access_keyword' OR " \
    "`name`='security_code_ldap' OR `name`='motd' OR `name`='tunnel_allow_all' OR `name`='skip_2fa_saml' OR " \
    "`name`='skip_ldap_user_verify' OR `name`='mexeclist_group_menu' OR `name`='nodestate' OR " \
    "`name`='web_logout_shell'"

struct IntKey {
    const char *name;
    int SETTINGS::*field;
};
// Each entry ties a key to an int field, and its value is read with atoi, so a non-numeric text
// such as "abc" or an empty string stores 0 rather than keeping the default.
constexpr IntKey kIntKeys[] = {
    {"timeout", &SETTINGS::timeout},
    {"default_ssh_port", &SETTINGS::default_ssh_port},
    {"log_ssh", &SETTINGS::log_ssh},
    {"encrypt_logs", &SETTINGS::encrypt_logs},
    {"shell_access_notify", &SETTINGS::shell_access_notify},
    {"internal_cmds", &SETTINGS::internal_cmds},
    {"cmd_ctrl", &SETTINGS::cmd_ctrl},
    {"cmd_guard", &SETTINGS::cmd_guard},
    {"sec_code_retry", &SETTINGS::sec_code_retry},
    {"two_factor_auth", &SETTINGS::two_factor_auth},
    {"googlekey_reuse", &SETTINGS::googlekey_reuse},
    {"mexec_concurrency", &SETTINGS::mexec_concurrency},
    {"nologin_days", &SETTINGS::nologin_days},
    {"pwexp_days", &SETTINGS::pwexp_days},
    {"shell_activity_timeout", &SETTINGS::shell_activity_timeout},
    {"shell_activity_server", &SETTINGS::shell_activity_server},
    {"login_fail_notification", &SETTINGS::login_fail_notification},
    {"change_notifications", &SETTINGS::change_notifications},
};

struct FlagKey {
    const char *name;
    char SETTINGS::*field;
};
// Each entry ties a key to a single-char field that takes only the first character of the value,
// so "Yes" stores 'Y' and an empty string stores '\0'; the key duo_email_user fills the member
// duo_use_email.
constexpr FlagKey kFlagKeys[] = {
    {"use_dns", &SETTINGS::use_dns},
    {"hide_server_details", &SETTINGS::hide_server_details},
    {"duo_email_user", &SETTINGS::duo_use_email},
    {"user_pass_through", &SETTINGS::user_pass_through},
    {"enable_duo", &SETTINGS::enable_duo},
    {"enable_yubikey", &SETTINGS::enable_yubikey},
    {"enable_google_authenticator", &SETTINGS::enable_google_authenticator},
    {"enable_access_keyword", &SETTINGS::enable_access_keyword},
    {"security_code_ldap", &SETTINGS::security_code_ldap},
    {"tunnel_allow_all", &SETTINGS::tunnel_allow_all},
    {"skip_2fa_saml", &SETTINGS::skip_2fa_saml},
    {"skip_ldap_user_verify", &SETTINGS::skip_ldap_user_verify},
    {"mexeclist_group_menu", &SETTINGS::mexeclist_group_menu},
    {"web_logout_shell", &SETTINGS::web_logout_shell},
};

// A text field: its address in the record and its capacity.
struct TextKey {
    const char *name;
    // A lambda returns the array member's address in the given record, so the same table serves
    // any SETTINGS instance.
    char *(*field)(SETTINGS *);
    int size;
};
// The capacity is taken from sizeof the member itself, so changing an array's size in SETTINGS
// needs no edit here.
#define BV_TEXT(key, member) \
    {key, [](SETTINGS *s) { return s->member; }, static_cast<int>(sizeof(SETTINGS::member))}
// Together with kIntKeys, kFlagKeys, the special term_title case and kSecretKeys, these entries
// give 18 + 14 + 6 + 1 + 8 = 47 names, matching the keys listed in the statement; a key added to
// the statement but to no table is read and silently dropped.
const TextKey kTextKeys[] = {
    BV_TEXT("default_ssh_user", default_ssh_user),
    BV_TEXT("web_auth", web_auth),
    BV_TEXT("default_lang", default_lang),
    BV_TEXT("env_vars", env_vars),
    BV_TEXT("motd", motd),
    BV_TEXT("nodestate", nodestate),
};

// An encrypted key: maxlen for priv_decrypt and the copy limit into the
// field (a null field is eyc, which becomes the integer of the plain text).
struct SecretKey {
    const char *name;
    char *(*field)(SETTINGS *);
    // maxlen is passed to priv_decrypt, while limit bounds the copy into the field; eyc has no
    // field, so its limit of 0 is never used.
    unsigned int maxlen;
    int limit;
    // Both lines go to standard error, and in either case the field keeps the value set before the
    // query.
    const char *empty_line;
    const char *error_line;
};
const SecretKey kSecretKeys[] = {
    {"sakep", [](SETTINGS *s) { return s->ssh_keypass; }, 257, 257, "load_settings(): sakep empty\n", "ERROR 7220\n"},
    {"sakepo", [](SETTINGS *s) { return s->ssh_oldkeypass; }, 257, 257, "load_settings(): sakepo empty\n",
     "ERROR 7230\n"},
    {"eyc", nullptr, 257, 0, "load_settings(): eyc empty\n", "ERROR 7240\n"},
    {"eys", [](SETTINGS *s) { return s->eys; }, 257, 257, "load_settings(): eys empty\n", "ERROR 7250\n"},
    {"edikey", [](SETTINGS *s) { return s->duo_ikey; }, 257, 257, "load_settings(): edikey empty\n", "ERROR 7260\n"},
    {"edskey", [](SETTINGS *s) { return s->duo_skey; }, 257, 257, "load_settings(): edskey empty\n", "ERROR 7270\n"},
    {"edhost", [](SETTINGS *s) { return s->duo_apihost; }, 512, 512, "load_settings(): edhost empty\n",
     "ERROR 7280\n"},
    {"edakey", [](SETTINGS *s) { return s->duo_progname; }, 257, 257, "load_settings(): edakey empty\n",
     "ERROR 7290\n"},
};

// Runs before the query, so any key with no row, a NULL value, or (for text and secret keys) an
// empty value keeps the value set here.
void write_defaults(SETTINGS *s) {
    s->timeout = DEFAULT_TIMEOUT;
    s->default_ssh_port = DEFAULT_PORT;
    s->log_ssh = 1;
    s->encrypt_logs = 1;
    s->shell_access_notify = 0;
    s->cmd_ctrl = 1;
    s->mexec_concurrency = 100;
    s->nologin_days = 0;
    s->eyc = 0;
    s->pwexp_days = 0;
    s->shell_activity_timeout = 0;
    s->shell_activity_server = 0;
    s->login_fail_notification = 0;
    s->change_notifications = 0;
    s->use_dns = 'Y';
    // Every flag in kFlagKeys except use_dns defaults to 'N', so a flag added to the table gets
    // that default without an edit here.
    for (const FlagKey &k : kFlagKeys)
        if (k.field != &SETTINGS::use_dns) s->*k.field = 'N';
    safe_strncpy(s->default_ssh_user, DEFAULT_USER, sizeof s->default_ssh_user);
    // Secret fields are cleared with secret_strncpy, the same routine load_secret uses to fill
    // them.
    bv::secret_strncpy(s->ssh_keypass, "", sizeof s->ssh_keypass);
    bv::secret_strncpy(s->ssh_oldkeypass, "", sizeof s->ssh_oldkeypass);
    safe_strncpy(s->term_title, "", sizeof s->term_title);
    safe_strncpy(s->web_auth, "", sizeof s->web_auth);
    safe_strncpy(s->default_lang, DEFAULT_LANG, sizeof s->default_lang);
    safe_strncpy(s->env_vars, "", sizeof s->env_vars);
    bv::secret_strncpy(s->eys, "", sizeof s->eys);
    safe_strncpy(s->motd, "", sizeof s->motd);
    safe_strncpy(s->nodestate, "", sizeof s->nodestate);
}

// Decrypts one encrypted value into its field; the plain text only ever
// lies in wiped buffers.
void load_secret(SETTINGS *s, const SecretKey &k, const char *value) {
    // A missing or empty value leaves the field at its default; only a line naming the key is
    // printed.
    if (value == nullptr || value[0] == '\0') {
        std::fputs(k.empty_line, stderr);
        return;
    }
    char cipher[PASSWD_CIPHER_LEN];
    // The cipher text is copied into a fixed PASSWD_CIPHER_LEN buffer before decryption, with the
    // copy bounded by that size.
    safe_strncpy(cipher, value, sizeof cipher);
    bv::SecretBuf<512> plain;
    // On -1 the field keeps its current value and only the key's error line is printed.
    if (priv_decrypt(cipher, plain.data(), k.maxlen) == -1) {
        std::fputs(k.error_line, stderr);
        return;
    }
    // eyc is the one entry with a null field; its plain text is turned into a number, so a
    // decrypted "3" stores 3.
    if (k.field == nullptr)
        s->eyc = std::atoi(plain.data());
    else
        bv::secret_strncpy(k.field(s), plain.data(), k.limit);
}

// Each name belongs to one group only, so the first match ends the lookup, and a name found in no
// group is ignored.
void handle_row(SETTINGS *s, const char *name, const char *value) {
    for (const IntKey &k : kIntKeys) {
        if (std::strcmp(name, k.name) == 0) {
            // A NULL value keeps the field, but an empty string still becomes 0 through atoi.
            if (value) s->*k.field = std::atoi(value);  // a NULL keeps the field
            return;
        }
    }
    for (const FlagKey &k : kFlagKeys) {
        if (std::strcmp(name, k.name) == 0) {
            if (value) s->*k.field = value[0];  // a NULL keeps the field
            return;
        }
    }
    for (const TextKey &k : kTextKeys) {
        if (std::strcmp(name, k.name) == 0) {
            // Unlike int and flag keys, an empty text value keeps the default, so an empty
            // default_lang row leaves DEFAULT_LANG in place.
            if (value && value[0]) safe_strncpy(k.field(s), value, k.size);
            return;
        }
    }
    if (std::strcmp(name, "term_title") == 0) {
        if (value && value[0]) {
            // A title gets ": " appended, so "prod" becomes "prod: "; an empty value keeps the
            // cleared default with no separator.
            safe_strncpy(s->term_title, value, sizeof s->term_title);
            safe_strncat(s->term_title, ": ", sizeof s->term_title);
        }
        return;
    }
    for (const SecretKey &k : kSecretKeys) {
        if (std::strcmp(name, k.name) == 0) {
            load_secret(s, k, value);
            return;
        }
    }
}

// The two key passwords are printed as bv::kMask rather than their values, and eyc, eys and the
// Duo fields are not printed at all.
void trace_summary(const SETTINGS *s) {
    bv::trace(
        "\nSettings:\ndefault_ssh_port = %d\nuse_dns = %c\nlog_ssh = %d\nencrypt_logs = %d\n"
        "shell_access_notify = %d\nsec_code_retry = %d\ntwo_factor_auth = %d\ninternal_cmds = %d\n"
        "cmd_ctrl = %d\ncmd_guard = %d\nmexec_concurrency = %d\nhide_server_details = %c\n"
        "default_ssh_user = %s\nssh_keypass = %s\nssh_oldkeypass = %s\nterm_title = %s\nweb_auth = %s\n"
        "env_vars = %s\ndefault_lang = %s\nnologin_days = %d\npwexp_days = %d\nshell_activity_timeout = %d\n"
        "shell_activity_server = %d\nlogin_fail_notification = %d\nchange_notifications = %d\n"
        "user_pass_through = %c\nenable_duo = %c\nenable_yubikey = %c\nenable_google_authenticator = %c\n"
        "enable_access_keyword = %c\nsecurity_code_ldap = %c\ntunnel_allow_all = %c\nskip_2fa_saml = %c\n"
        "skip_ldap_user_verify = %c\nmexeclist_group_menu = %c\nmotd = %s\nnodestate = %s\n"
        "web_logout_shell = %c\n\n",
        s->default_ssh_port, s->use_dns, s->log_ssh, s->encrypt_logs, s->shell_access_notify, s->sec_code_retry,
        s->two_factor_auth, s->internal_cmds, s->cmd_ctrl, s->cmd_guard, s->mexec_concurrency,
        s->hide_server_details, s->default_ssh_user, bv::kMask, bv::kMask, s->term_title, s->web_auth,
        s->env_vars, s->default_lang, s->nologin_days, s->pwexp_days, s->shell_activity_timeout,
        s->shell_activity_server, s->login_fail_notification, s->change_notifications, s->user_pass_through,
        s->enable_duo, s->enable_yubikey, s->enable_google_authenticator, s->enable_access_keyword,
        s->security_code_ldap, s->tunnel_allow_all, s->skip_2fa_saml, s->skip_ldap_user_verify,
        s->mexeclist_group_menu, s->motd, s->nodestate, s->web_logout_shell);
}

}  // namespace

// The steps run in a fixed order: defaults, then the query, then row by row overrides, then the
// range check on sec_code_retry, then the trace.
extern "C" void load_settings(SETTINGS *bvl_settings) {
    bv::trace("FUNCTION load_settings(*bvl_settings)\n");
    write_defaults(bvl_settings);

    bv::Db db(0);
    bv::Statement st(db, "load_settings");
    // The table prefix fills the %s in the table name, so a prefix of "bv_" queries `bv_settings`.
    st.add(BV_SETTINGS_STATEMENT, bv::prefix());
    bv::Rows rows;
    // Only Ok goes on to read rows; every other status prints the statement or database error and
    // calls exit_failed.
    switch (db.query(st, rows, bv::Report::Caller)) {
    case bv::Status::Ok:
        break;
    case bv::Status::Refused:
    case bv::Status::QueryFailed:
        std::fprintf(stderr, "load_settings(): Query failed (%s): Error: %s\n", st.text(), db.error());
        db.exit_failed();
    case bv::Status::ResultFailed:
        std::fprintf(stderr, "load_settings(): Result failed: Error: %s\n", db.error());
        db.exit_failed();
    }

    while (MYSQL_ROW row = rows.next()) {
        // A row with a NULL name is skipped, while a NULL value is still passed on and handled key
        // by key.
        if (row[0] == nullptr) continue;
        handle_row(bvl_settings, row[0], row[1]);
    }
    // Checked after the loop because rows.next() returning nothing cannot tell a finished result
    // from one that broke off.
    if (db.ended(st, rows, bv::Report::Caller) != bv::Status::Ok) {  // the rows broke off
        std::fprintf(stderr, "load_settings(): Result failed: Error: %s\n", db.error());
        db.exit_failed();
    }

    // Values outside 0 to 5 fall back to DEFAULT_SEC_RETRIES, so a stored 9 or -1 is replaced,
    // while 0 and 5 are kept.
    if (bvl_settings->sec_code_retry > 5 || bvl_settings->sec_code_retry < 0)
        bvl_settings->sec_code_retry = DEFAULT_SEC_RETRIES;

    // Traced after the range check, so the output shows the value the rest of the program will
    // use.
    trace_summary(bvl_settings);
}
