// The server directory: a server's details with its decrypted secrets, the
// lookup of a server by address or name among those the current user may
// reach, and the shared SSH users.
#include <libintl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "brivane/libbvl.h"
#include "brivane/libcrypt.h"
#include "brivane/libgeneral.h"
#include "internal/copy.h"
#include "internal/cpurl.h"
#include "internal/dbquery.h"
#include "internal/owners.h"
#include "internal/trace.h"

namespace {

// The servers the current user may reach, as one SQL condition that other
// programs paste into their own statements (the blanks are part of it).
// For a server id X (first `servers`.`id`, then `host_id`), user U and user
// group G, X is reachable when its server group is granted to G or granted
// to U, and X is not denied to U, and its server group is not denied to U;
// or, regardless of that, X itself is granted to U. A server on a host
// needs its own id and its host's id reachable. Arguments of each of the
// three parts: prefix, prefix, G, prefix, U, prefix, U, prefix, prefix, U,
// prefix, U.
#define BV_ACCESS_CONDITION \
    "( (`host_id`='0' AND (`servers`.`id` IN (    " \
    "SELECT `id` FROM `%sservers` WHERE `servergroup_id` IN (         " \
    "SELECT `servergroup_id` FROM `%susergroup_servergroup_acls` WHERE `usergroup_id`='%d'           ) " \
    "OR `servergroup_id` IN (         " \
    "SELECT `servergroup_id` FROM `%suser_servergroup_acls` WHERE `access`='Y' and `user_id`='%d'      )   ) " \
    "AND  `servers`.`id` NOT IN (      " \
    "SELECT `server_id` FROM `%suser_server_acls` WHERE `user_id`='%d'  and `access`='N'    ) " \
    "AND  `servers`.`id` NOT IN (         " \
    "SELECT `id` FROM `%sservers` WHERE `servergroup_id` IN (             " \
    "SELECT `servergroup_id` FROM `%suser_servergroup_acls` WHERE `user_id`='%d' AND `access`='N'         )    ) " \
    "OR  `servers`.`id` IN (      " \
    "SELECT  `server_id` FROM `%suser_server_acls` WHERE `user_id`='%d'  and `access`='Y'    ))) " \
    "OR ((`servers`.`id` IN (    " \
    "SELECT `id` FROM `%sservers` WHERE `servergroup_id` IN (         " \
    "SELECT `servergroup_id` FROM `%susergroup_servergroup_acls` WHERE `usergroup_id`='%d'           ) " \
    "OR `servergroup_id` IN (         " \
    "SELECT `servergroup_id` FROM `%suser_servergroup_acls` WHERE `access`='Y' and `user_id`='%d'      )   ) " \
    "AND  `servers`.`id` NOT IN (      " \
    "SELECT `server_id` FROM `%suser_server_acls` WHERE `user_id`='%d'  and `access`='N'    ) " \
    "AND  `servers`.`id` NOT IN (         " \
    "SELECT `id` FROM `%sservers` WHERE `servergroup_id` IN (             " \
    "SELECT `servergroup_id` FROM `%suser_servergroup_acls` WHERE `user_id`='%d' AND `access`='N'         )    ) " \
    "OR  `servers`.`id` IN (      " \
    "SELECT  `server_id` FROM `%suser_server_acls` WHERE `user_id`='%d'  and `access`='Y'    )) " \
    "AND (`host_id` IN (    " \
    "SELECT `id` FROM `%sservers` WHERE `servergroup_id` IN (         " \
    "SELECT `servergroup_id` FROM `%susergroup_servergroup_acls` WHERE `usergroup_id`='%d'           ) " \
    "OR `servergroup_id` IN (         " \
    "SELECT `servergroup_id` FROM `%suser_servergroup_acls` WHERE `access`='Y' and `user_id`='%d'      )   ) " \
    "AND  `host_id` NOT IN (      " \
    "SELECT `server_id` FROM `%suser_server_acls` WHERE `user_id`='%d'  and `access`='N'    ) " \
    "AND  `host_id` NOT IN (         " \
    "SELECT `id` FROM `%sservers` WHERE `servergroup_id` IN (             " \
    "SELECT `servergroup_id` FROM `%suser_servergroup_acls` WHERE `user_id`='%d' AND `access`='N'         )    ) " \
    "OR  `host_id` IN (      " \
    "SELECT  `server_id` FROM `%suser_server_acls` WHERE `user_id`='%d'  and `access`='Y'    ))))"

#define BV_SERVER_DETAILS_STATEMENT \
    "SELECT `password`, `enable_ssh`, `ssh_port`, `ssh_user`, `comments`, `rackid`, `machineid`, `fingerprint`, " \
    "`name`, `ips`.`ip` AS `ip_address`, `controlpanel_id`, `switch_user`, `switch_pass`, `prompt1`, `prompt2`, " \
    "`tunnel_host`, `use_dns`, `datacenter_id`, `switch_sudo`, `prompt3`, `ssh_key`, `passphrase`, " \
    "`servergroup_id`, `ssh_private_key_id`, `keep_password` FROM `%sservers` AS `servers` JOIN `%sips` AS `ips` " \
    "ON `servers`.`id`=`ips`.`server_id` WHERE `servers`.`id`='%d' AND `ips`.`main`=1"

// Columns of the server details statement.
enum DetailCol {
    kPassword, kEnableSsh, kSshPort, kSshUser, kComments, kRackid, kMachineid, kFingerprint, kName, kIpAddress,
    kControlpanelId, kSwitchUser, kSwitchPass, kPrompt1, kPrompt2, kTunnelHost, kUseDns, kDatacenterId,
    kSwitchSudo, kPrompt3, kSshKey, kPassphrase, kServergroupId, kSshPrivateKeyId, kKeepPassword,
};

// The marker texts, as the catalogue renders them.
const char *marker_error() { return dgettext("brivane", "{ERROR}"); }
const char *marker_empty() { return dgettext("brivane", "{EMPTY}"); }

bool empty(const char *v) { return v == nullptr || v[0] == '\0'; }
int number(const char *v) { return v ? std::atoi(v) : 0; }
// The first character of a flag column; null_value for a NULL.
char flag(const char *v, char null_value) { return v ? v[0] : null_value; }

// A port of 0 or below stands for the default port, and that for 22.
int ssh_port(const char *v, int default_port) {
    int port = number(v);
    if (port < 1) port = default_port;
    if (port < 1) port = DEFAULT_PORT;
    return port;
}

template <std::size_t N>
void copy(char (&field)[N], const char *v) {
    safe_strncpy(field, bv::col(v), static_cast<int>(N));
}
// A copy that leaves the empty text when the column is empty or NULL.
template <std::size_t N>
void copy_nonempty(char (&field)[N], const char *v) {
    safe_strncpy(field, empty(v) ? "" : v, static_cast<int>(N));
}

// A stored password: its cipher text is taken into a PASSWD_CIPHER_LEN
// buffer and decrypted into at most PASSWD_LEN bytes. Success puts the plain
// text into the field; failure the error marker and the code line.
template <std::size_t N>
void decrypt_password(char (&field)[N], const char *stored, const char *error_line) {
    char cipher[PASSWD_CIPHER_LEN];
    safe_strncpy(cipher, stored, sizeof cipher);
    bv::SecretBuf<PASSWD_LEN> plain;
    if (priv_decrypt(cipher, plain.data(), PASSWD_LEN) == -1) {
        safe_strncpy(field, marker_error(), static_cast<int>(N));
        std::fputs(error_line, stderr);
        return;
    }
    bv::secret_strncpy(field, plain.data(), static_cast<int>(N));
}

// A stored key or pass phrase decrypted into at most maxlen bytes of buf;
// on success it is copied into the field. buf is wiped either way.
template <std::size_t N, std::size_t B>
bool decrypt_secret(char (&field)[N], const char *stored, unsigned int maxlen, bv::SecretBuf<B> &buf) {
    static_assert(B >= SSHKEY_LEN);
    bool ok = priv_decrypt(stored, buf.data(), maxlen) != -1;
    if (ok) bv::secret_strncpy(field, buf.data(), static_cast<int>(N));
    buf.wipe();
    return ok;
}

// Runs a lookup statement and returns its first row. Without one the
// failure has been reported: a failed statement or result by the helper, a
// missing row here.
MYSQL_ROW lookup_row(bv::Db &db, const bv::Statement &st, bv::Rows &rows) {
    if (db.query(st, rows) != bv::Status::Ok) return nullptr;
    MYSQL_ROW row = rows.next();
    if (row == nullptr)
        bv::message(stderr, "Row failed (%s): Error %d: %s\n", st.text(), static_cast<int>(db.errnum()), db.error());
    return row;
}

void trace_details(MYSQL_ROW r) {
    bv::trace(
        "\nServer:-\nPassword: %s\nSSH enabled: %s\nSSH port: %s\nSSH user: %s\nComments: %s\nRack ID: %s\n"
        "Machine ID: %s\nFingerprint: %s\nName: %s\nIP: %s\nCP ID: %s\nSwitch user: %s\nSwitch pass: %s\n"
        "Prompt1: %s\nPrompt2: %s\nTunnel host: %s\nUse DNS: %s\nDatacenter ID: %s\nSudo: %s\nPrompt3: %s\n"
        "SSH Key: %s\nSSH Key passphrase: %s\nServer Group ID: %s\nSSH Private Key ID: %s\nKeep Password: %s\n\n",
        bv::kMask, bv::show(r[kEnableSsh]), bv::show(r[kSshPort]), bv::show(r[kSshUser]), bv::show(r[kComments]),
        bv::show(r[kRackid]), bv::show(r[kMachineid]), bv::show(r[kFingerprint]), bv::show(r[kName]),
        bv::show(r[kIpAddress]), bv::show(r[kControlpanelId]), bv::show(r[kSwitchUser]), bv::kMask,
        bv::show(r[kPrompt1]), bv::show(r[kPrompt2]), bv::show(r[kTunnelHost]), bv::show(r[kUseDns]),
        bv::show(r[kDatacenterId]), bv::show(r[kSwitchSudo]), bv::show(r[kPrompt3]), bv::kMask, bv::kMask,
        bv::show(r[kServergroupId]), bv::show(r[kSshPrivateKeyId]), bv::show(r[kKeepPassword]));
}

// Remembered from the main row for the display lookups.
struct DisplayIds {
    int controlpanel = 0;
    int datacenter = 0;
};

void fill_details(SERVER *s, char full, const SETTINGS *settings, MYSQL_ROW r, DisplayIds &ids,
                  bv::SecretBuf<SSHKEY_LEN> &keybuf) {
    if (empty(r[kPassword]))
        bv::secret_strncpy(s->password, "", sizeof s->password);
    else
        decrypt_password(s->password, r[kPassword], "ERROR 7410\n");
    s->enable_ssh = flag(r[kEnableSsh], 'N');
    s->port = ssh_port(r[kSshPort], settings->default_ssh_port);
    copy_nonempty(s->user, r[kSshUser]);
    if (full == 'Y') {
        copy(s->comments, r[kComments]);
        copy(s->rackid, r[kRackid]);
        copy(s->machineid, r[kMachineid]);
        ids.controlpanel = number(r[kControlpanelId]);
        ids.datacenter = number(r[kDatacenterId]);
    }
    if (full == 'C') {
        copy(s->name, r[kName]);
        copy(s->ip_address, r[kIpAddress]);
        copy_nonempty(s->tunnel_host, r[kTunnelHost]);
    }
    copy(s->fingerprint, r[kFingerprint]);
    copy_nonempty(s->switch_user, r[kSwitchUser]);
    if (empty(r[kSwitchPass]))
        bv::secret_strncpy(s->switch_pass, "", sizeof s->switch_pass);
    else
        decrypt_password(s->switch_pass, r[kSwitchPass], "ERROR 7420\n");
    copy_nonempty(s->prompt1, r[kPrompt1]);
    copy_nonempty(s->prompt2, r[kPrompt2]);
    s->use_dns = flag(r[kUseDns], 'S');
    s->switch_sudo = flag(r[kSwitchSudo], 'N');
    copy_nonempty(s->prompt3, r[kPrompt3]);
    // A key or pass phrase that does not decrypt leaves the field as it was.
    if (empty(r[kSshKey])) {
        bv::secret_strncpy(s->ssh_private_key, "", sizeof s->ssh_private_key);
    } else if (decrypt_secret(s->ssh_private_key, r[kSshKey], SSHKEY_LEN, keybuf)) {
        bv::trace("Key decryption success\n");
    }
    if (empty(r[kPassphrase])) {
        bv::secret_strncpy(s->ssh_private_key_passphrase, "", sizeof s->ssh_private_key_passphrase);
    } else if (decrypt_secret(s->ssh_private_key_passphrase, r[kPassphrase], PASSWD_LEN, keybuf)) {
        bv::trace("Passphrase decryption success\n");
    }
    s->group_id = empty(r[kServergroupId]) ? -1 : std::atoi(r[kServergroupId]);
    s->ssh_private_key_id = empty(r[kSshPrivateKeyId]) ? 0 : std::atoi(r[kSshPrivateKeyId]);
    s->keep_password = flag(r[kKeepPassword], '\0');
}

// A saved private key shared between servers replaces the server's own key
// and pass phrase, each only when it decrypts.
void load_saved_key(bv::Db &db, SERVER *s, bv::SecretBuf<SSHKEY_LEN> &keybuf) {
    bv::Statement st(db, "load_server_details");
    st.add("SELECT `name`, `ssh_key`, `passphrase` FROM `%sssh_private_keys` WHERE `id`='%d'", bv::prefix(),
           s->ssh_private_key_id);
    bv::Rows rows;
    MYSQL_ROW r = lookup_row(db, st, rows);
    if (r == nullptr) return;
    bv::trace("\nSave SSH Private Key:-\nname: %s\nkey: %s\npassphrase: %s\n\n", bv::show(r[0]), bv::kMask, bv::kMask);
    if (decrypt_secret(s->ssh_private_key, bv::col(r[1]), SSHKEY_LEN, keybuf))
        bv::trace("Key decryption success\n");
    else
        bv::trace("Saved SSH Private Key decryption failed\n");
    if (decrypt_secret(s->ssh_private_key_passphrase, bv::col(r[2]), PASSWD_LEN, keybuf))
        bv::trace("Passphrase decryption success\n");
    else
        bv::trace("Saved SSH Private Key Passphrase decryption failed\n");
}

void load_control_panel(bv::Db &db, SERVER *s, int id, const SETTINGS *settings) {
    if (id < 1) {
        bv::trace("No control panel\n");
        copy(s->cpurl, "");
        return;
    }
    bv::Statement st(db, "load_server_details");
    st.add("SELECT `protocol`, `port`, `request_uri`, `request_method`, `user_field`, `username`, `passwd_field`, "
           "`extra_vars` FROM `%scontrolpanels` WHERE `id`='%d'",
           bv::prefix(), id);
    bv::Rows rows;
    MYSQL_ROW r = lookup_row(db, st, rows);
    if (r == nullptr) {
        copy(s->cpurl, "");
        return;
    }
    bv::trace(
        "\nControl panel:-\nprotocol: %s\nport: %s\nrequest_uri: %s\nrequest_method: %s\nuser_field: %s\n"
        "username: %s\npasswd_field: %s\nextra_vars: %s\n\n",
        bv::show(r[0]), bv::show(r[1]), bv::show(r[2]), bv::show(r[3]), bv::show(r[4]), bv::show(r[5]),
        bv::show(r[6]), bv::show(r[7]));
    // A NULL method counts as GET.
    if (r[3] != nullptr && std::strcmp(r[3], "GET") != 0) {
        bv::trace("Not GET request\n");
        copy(s->cpurl, "");
        return;
    }
    for (int i : {0, 1, 2, 4, 5, 6, 7}) {
        if (r[i] == nullptr) {
            bv::trace("NULL value in control panel details\n");
            copy(s->cpurl, "");
            return;
        }
    }
    const bv::CpUrl url{r[0], settings->use_dns == 'Y' ? s->name : s->ip_address, r[1], r[2], r[4], r[5], r[6],
                        s->password, r[7]};
    bv::SecretBuf<URL_LEN> address;
    std::size_t len = bv::cpurl_build(url, bv::CpPassword::Encoded, address.data(), address.size());
    if (len >= address.size()) {
        // A cut address would log in with a wrong password or lose its
        // parameters: none at all is better.
        bv::trace("CP URL too long (%zu characters, room for %d), left empty\n", len, URL_LEN - 1);
        copy(s->cpurl, "");
        return;
    }
    char shown[URL_LEN + 16];
    bv::cpurl_build(url, bv::CpPassword::Masked, shown, sizeof shown);
    bv::trace("CP URL: %s\n", shown);
    bv::secret_strncpy(s->cpurl, address.data(), sizeof s->cpurl);
}

void load_datacenter(bv::Db &db, SERVER *s, int id) {
    if (id < 1) {
        bv::trace("No datacenter\n");
        copy(s->datacenter, "");
        return;
    }
    bv::Statement st(db, "load_server_details");
    st.add("SELECT `name` FROM `%sdatacenters` WHERE `id`='%d'", bv::prefix(), id);
    bv::Rows rows;
    MYSQL_ROW r = lookup_row(db, st, rows);
    if (r == nullptr) return;
    copy(s->datacenter, r[0]);
    bv::trace("\nDatacenter: %s\n\n", s->datacenter);
}

void load_host(bv::Db &db, SERVER *s) {
    if (s->host_id < 1) {
        bv::trace("Not on any host\n");
        copy(s->onhost, "");
        return;
    }
    bv::Statement st(db, "load_server_details");
    st.add("SELECT `name` FROM `%sservers` WHERE `id`='%d'", bv::prefix(), s->host_id);
    bv::Rows rows;
    MYSQL_ROW r = lookup_row(db, st, rows);
    if (r == nullptr) return;
    copy(s->onhost, r[0]);
    bv::trace("\nOn Host: %s\n\n", s->onhost);
}

// ---- lookups ----

// Columns shared by the two lookup statements.
enum LookupCol { lPassword, lEnableSsh, lSshPort, lSshUser, lFingerprint, lName, lIpAddress, lTunnelHost };

void fill_connection(SERVER *s, MYSQL_ROW r, const char *error_line, int use_dns_col, int keep_password_col) {
    if (empty(r[lPassword]))
        safe_strncpy(s->password, marker_empty(), sizeof s->password);
    else
        decrypt_password(s->password, r[lPassword], error_line);
    s->enable_ssh = flag(r[lEnableSsh], '\0');
    s->port = ssh_port(r[lSshPort], my_settings.default_ssh_port);
    copy_nonempty(s->user, r[lSshUser]);
    copy(s->fingerprint, r[lFingerprint]);
    copy(s->name, r[lName]);
    copy(s->ip_address, r[lIpAddress]);
    copy(s->tunnel_host, r[lTunnelHost]);
    s->use_dns = flag(r[use_dns_col], '\0');
    s->keep_password = flag(r[keep_password_col], '\0');
}

// The server's additional addresses, each followed by one blank. Only whole
// addresses go in: one that would not fit is left out with a trace line (a
// cut one would name another host).
void load_additional_addresses(bv::Db &db, SERVER *s, const char *op) {
    copy(s->addl_ips, "");
    bv::Statement st(db, op);
    st.add("SELECT `ip` FROM `%sips` AS `ips` WHERE `server_id`='%d' AND `ips`.`main`=0", bv::prefix(), s->id);
    bv::Rows rows;
    if (db.query(st, rows) != bv::Status::Ok) return;
    while (MYSQL_ROW r = rows.next()) {
        const char *ip = bv::col(r[0]);
        bv::trace("%s\n", ip);
        if (std::strlen(s->addl_ips) + std::strlen(ip) + 1 > sizeof s->addl_ips - 1) {
            bv::trace("%s: no room for the additional address %s, left out\n", op, ip);
            continue;
        }
        safe_strncat(s->addl_ips, ip, sizeof s->addl_ips);
        safe_strncat(s->addl_ips, " ", sizeof s->addl_ips);
    }
}

}  // namespace

extern "C" {

int load_server_details(SERVER *server, char full, const SETTINGS *settings) {
    bv::trace("FUNCTION load_server_details(server, full, *settings): %.*s, %c\n",
              static_cast<int>(sizeof server->name), server->name, full);
    server->ssh_user_injected = 0;

    bv::Db db(0);
    bv::SecretBuf<SSHKEY_LEN> keybuf;
    DisplayIds ids;
    {
        bv::Statement st(db, "load_server_details");
        st.add(BV_SERVER_DETAILS_STATEMENT, bv::prefix(), bv::prefix(), server->id);
        bv::Rows rows;
        if (db.query(st, rows) != bv::Status::Ok) db.exit_failed();
        MYSQL_ROW r = rows.next();
        if (r == nullptr && db.ended(st, rows) != bv::Status::Ok) db.exit_failed();  // the row broke off
        if (r == nullptr) return -1;
        trace_details(r);
        fill_details(server, full, settings, r, ids, keybuf);
    }

    if (server->ssh_private_key_id > 0) load_saved_key(db, server, keybuf);

    if (full == 'Y') {
        load_control_panel(db, server, ids.controlpanel, settings);
        load_datacenter(db, server, ids.datacenter);
        load_host(db, server);
    }
    return 0;
}

void get_accessible_servers_query(char *where, int size) {
    bv::trace("FUNCTION get_accessible_servers_query(*where, size): %d\n", size);
    if (size < 1) return;
    const char *p = bv::prefix();
    const int u = my_user.id;
    const int g = my_user.group_id;
    // A size smaller than the condition cuts it (callers pass WHERE_LEN).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif
    std::snprintf(where, static_cast<std::size_t>(size), BV_ACCESS_CONDITION,  //
                  p, p, g, p, u, p, u, p, p, u, p, u,                          // the server, no host
                  p, p, g, p, u, p, u, p, p, u, p, u,                          // the server, on a host
                  p, p, g, p, u, p, u, p, p, u, p, u);                         // its host
#pragma GCC diagnostic pop
}

int get_server_by_ip(SERVER *server, const char *ipaddr) {
    bv::trace("FUNCTION get_server_by_ip(*server, ipaddr): %s\n", bv::show(ipaddr));
    bv::Db db(0);

    int id = 0;
    {
        bv::Statement st(db, "get_server_by_ip");
        st.add("SELECT DISTINCT `servers`.`id` FROM `%sservers` AS `servers` JOIN `%sips` AS `ips` ON "
               "`servers`.`id`=`ips`.`server_id` WHERE `ip`='",
               bv::prefix(), bv::prefix());
        st.escape(ipaddr);
        st.add("'");
        bv::Rows rows;
        if (db.query(st, rows, bv::Report::Catalogue, bv::Fetch::Whole) != bv::Status::Ok) return -2;
        int count = static_cast<int>(rows.count());
        bv::trace("get_server_by_ip(): %d server ids in result\n", count);
        if (count > 1) {
            bv::message(stderr, "%d servers with same IP\n", count);
            return -1;
        }
        MYSQL_ROW r = rows.next();
        if (count == 0 || r == nullptr) return 0;
        id = number(r[0]);
    }

    char where[WHERE_LEN];
    get_accessible_servers_query(where, sizeof where);
    {
        bv::Statement st(db, "get_server_by_ip");
        st.add("SELECT `password`, `enable_ssh`, `ssh_port`, `ssh_user`, `fingerprint`, `name`, `ips`.`ip` AS "
               "`ip_address`, `tunnel_host`, `host_id`, `use_dns`, `keep_password` FROM `%sservers` AS `servers` "
               "JOIN `%sips` AS `ips` ON `servers`.`id`=`ips`.`server_id` WHERE `servers`.`id`='%d' AND "
               "`ips`.`main`=1 AND %s",
               bv::prefix(), bv::prefix(), id, where);
        bv::Rows rows;
        if (db.query(st, rows) != bv::Status::Ok) return -2;
        MYSQL_ROW r = rows.next();
        if (r == nullptr) return db.ended(st, rows) == bv::Status::Ok ? -1 : -2;
        bv::trace(
            "\nServer:-\nPassword: %s\nSSH enabled: %s\nSSH port: %s\nSSH user: %s\nFingerprint: %s\nName: %s\n"
            "IP: %s\nTunnel host: %s\nHost ID: %s\nUse DNS: %s\nKeep Password: %s\n\n",
            bv::kMask, bv::show(r[1]), bv::show(r[2]), bv::show(r[3]), bv::show(r[4]), bv::show(r[5]),
            bv::show(r[6]), bv::show(r[7]), bv::show(r[8]), bv::show(r[9]), bv::show(r[10]));
        fill_connection(server, r, "ERROR 7430\n", 9, 10);
        server->host_id = number(r[8]);
        server->id = id;
    }
    load_additional_addresses(db, server, "get_server_by_ip(addl_ips)");
    return 1;
}

int get_server_by_name(SERVER *server, const char *name) {
    bv::trace("FUNCTION get_server_by_name(*server, name): %s\n", bv::show(name));
    bv::Db db(0);
    char where[WHERE_LEN];
    get_accessible_servers_query(where, sizeof where);
    {
        bv::Statement st(db, "get_server_by_name");
        st.add("SELECT `password`, `enable_ssh`, `ssh_port`, `ssh_user`, `fingerprint`, `servers`.`name` AS `name`, "
               "`ips`.`ip` AS `ip_address`, `tunnel_host`, `servers`.`id` AS `server_id`, `use_dns`, "
               "`servergroups`.`name` AS `group`, `keep_password` FROM `%sservers` AS `servers` JOIN `%sips` AS "
               "`ips` ON `servers`.`id`=`ips`.`server_id` JOIN `%sservergroups` AS `servergroups` ON "
               "`servers`.`servergroup_id`=`servergroups`.`id` WHERE `servers`.`name`='",
               bv::prefix(), bv::prefix(), bv::prefix());
        st.escape(name);
        st.add("' AND `ips`.`main`=1 AND (%s)", where);
        bv::Rows rows;
        if (db.query(st, rows) != bv::Status::Ok) return -2;
        MYSQL_ROW r = rows.next();
        if (r == nullptr && db.ended(st, rows) != bv::Status::Ok) return -2;  // the row broke off
        if (r == nullptr) {
            bv::trace("get_server_by_name(): no result");
            return -1;
        }
        bv::trace(
            "\nServer:-\nPassword: %s\nSSH enabled: %s\nSSH port: %s\nSSH user: %s\nFingerprint: %s\nName: %s\n"
            "IP: %s\nTunnel host: %s\nID: %s\nUse DNS: %s\nGroup: %s\nKeep Password: %s\n\n",
            bv::kMask, bv::show(r[1]), bv::show(r[2]), bv::show(r[3]), bv::show(r[4]), bv::show(r[5]),
            bv::show(r[6]), bv::show(r[7]), bv::show(r[8]), bv::show(r[9]), bv::show(r[10]), bv::show(r[11]));
        fill_connection(server, r, "ERROR 7440\n", 9, 11);
        server->id = number(r[8]);
        copy(server->group, r[10]);
    }
    load_additional_addresses(db, server, "get_server_by_name(addl_ips)");
    return 1;
}

int load_ssh_user(SSHUSER *user, int id, const char *name) {
    bv::trace("FUNCTION load_ssh_user(&user, id)\n");
    if (id < 0 && name == nullptr) {
        std::fprintf(stderr, "Invalid ssh_user id: %d or username: %s\n", id, bv::kNull);
        return -1;
    }
    bv::Db db(0);
    bv::Statement st(db, "load_ssh_user");
    st.add("SELECT `id`, `username`, `password`, `ssh_private_key`, `ssh_passphrase`, `unmanaged` FROM "
           "`%sssh_users` WHERE ",
           bv::prefix());
    if (id >= 0) {
        st.add("`id`='%d'", id);
    } else {
        st.add("`username`='");
        st.escape(name);
        st.add("'");
    }
    bv::Rows rows;
    if (db.query(st, rows) != bv::Status::Ok) {
        // The user sees the general error notice; the caller goes on.
        cleanup(1, nullptr);
        return -1;
    }
    MYSQL_ROW r = rows.next();
    if (r == nullptr && db.ended(st, rows) != bv::Status::Ok) {  // the row broke off: as a failed result
        cleanup(1, nullptr);
        return -1;
    }
    if (r == nullptr) return -1;
    bv::trace(
        "\nSub SSH User:-\n\tid: %s\n\tusername: %s\n\tpassword: %s\n\tssh_private_key: %s\n\tssh_passphrase: %s\n"
        "\tunmanaged: %s\n\n",
        bv::show(r[0]), bv::show(r[1]), bv::kMask, bv::kMask, bv::kMask, bv::show(r[5]));

    if (!empty(r[0])) user->id = std::atoi(r[0]);
    if (!empty(r[1])) copy(user->username, r[1]);

    // One plain-text buffer for the three secrets, wiped after each.
    bv::SecretBuf<SSHKEY_LEN> plain;
    struct Secret {
        char *field;
        int size;
        const char *stored;
        unsigned int maxlen;
        const char *error_line;
    };
    const Secret secrets[] = {
        {user->password, sizeof user->password, r[2], PASSWD_LEN, "ERROR 8410\n"},
        {user->ssh_private_key, sizeof user->ssh_private_key, r[3], SSHKEY_LEN, "ERROR 8411\n"},
        {user->ssh_passphrase, sizeof user->ssh_passphrase, r[4], PASSWD_LEN, "ERROR 8412\n"},
    };
    for (const Secret &s : secrets) {
        if (empty(s.stored)) {
            safe_strncpy(s.field, marker_empty(), s.size);
            continue;
        }
        if (priv_decrypt(s.stored, plain.data(), s.maxlen) == -1) {
            safe_strncpy(s.field, marker_error(), s.size);
            std::fputs(s.error_line, stderr);
        } else {
            bv::secret_strncpy(s.field, plain.data(), s.size);
        }
        plain.wipe();
    }
    user->unmanaged = (r[5] != nullptr && r[5][0] == 'Y') ? 'Y' : 'N';
    return 0;
}

}  // extern "C"
