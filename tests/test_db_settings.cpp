// The global settings loader against a real settings table; encrypted
// values are written by the openssl command line under a key record made by
// bvkeytool.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "brivane/libbvl.h"
#include "support/db.h"
#include "support/process.h"

namespace {

using bvtest::capture_stderr;

// A record with every field set to a marker, to see what the loader leaves
// alone.
SETTINGS marked() {
    SETTINGS s;
    // Zeroing the record before setting markers gives every other field a known zero, so a test
    // can tell a default written by the loader from a leftover byte.
    std::memset(&s, 0, sizeof s);
    s.internal_cmds = 71;
    s.cmd_guard = 72;
    // The value 3 lies inside the span the edge cases keep (0 and 5 stay, 6 and -1 become 2), so a
    // kept 3 shows the loader wrote nothing here, not that it clamped.
    s.sec_code_retry = 3;
    s.two_factor_auth = 74;
    s.googlekey_reuse = 75;
    s.mexec_history = 76;
    // 'M' is neither Y nor N, so it can only survive if the loader never writes skip_group_menu.
    s.skip_group_menu = 'M';
    std::strcpy(s.duo_ikey, "entry-ikey");
    std::strcpy(s.duo_skey, "entry-skey");
    std::strcpy(s.duo_apihost, "entry-host");
    std::strcpy(s.duo_progname, "entry-prog");
    // fields that get defaults
    s.timeout = -5;
    // Each default field gets a value the defaults differ from, so a passing check proves the
    // default overwrote the entry value: 'Q' must become 'Y', -5 must become 30.
    s.use_dns = 'Q';
    std::strcpy(s.default_lang, "xx_XX");
    std::strcpy(s.ssh_keypass, "old-pass");
    std::strcpy(s.motd, "old motd");
    return s;
}

// Each test gets a fresh table with the "st_" prefix and a record built by marked(); SetUp fills
// the global my_config from the test database, and load_settings connects through it, as the
// unreachable-socket test shows.
class Settings : public ::testing::Test {
protected:
    bvtest::TestDb db_{"st_"};
    SETTINGS s_ = marked();

    void SetUp() override { db_.fill_config(my_config); }

    // Runs the loader on s_ and returns everything it wrote to standard error, where the tests
    // look for the trace, query and printed settings lines.
    std::string load() {
        return capture_stderr([&] { load_settings(&s_); });
    }
};

// With no rows, each field that has a default takes it, and every field without one keeps its
// marker.
TEST_F(Settings, EmptyTableYieldsTheDefaultsAndKeepsTheRest) {
    std::string err = load();
    EXPECT_EQ(s_.timeout, 30);
    EXPECT_EQ(s_.default_ssh_port, 22);
    EXPECT_EQ(s_.log_ssh, 1);
    EXPECT_EQ(s_.encrypt_logs, 1);
    EXPECT_EQ(s_.shell_access_notify, 0);
    EXPECT_EQ(s_.cmd_ctrl, 1);
    EXPECT_EQ(s_.mexec_concurrency, 100);
    EXPECT_EQ(s_.nologin_days, 0);
    EXPECT_EQ(s_.eyc, 0);
    EXPECT_EQ(s_.pwexp_days, 0);
    EXPECT_EQ(s_.shell_activity_timeout, 0);
    EXPECT_EQ(s_.shell_activity_server, 0);
    EXPECT_EQ(s_.login_fail_notification, 0);
    EXPECT_EQ(s_.change_notifications, 0);
    EXPECT_EQ(s_.use_dns, 'Y');
    for (char f : {s_.hide_server_details, s_.duo_use_email, s_.user_pass_through, s_.enable_duo, s_.enable_yubikey,
                   s_.enable_google_authenticator, s_.enable_access_keyword, s_.security_code_ldap,
                   s_.tunnel_allow_all, s_.skip_2fa_saml, s_.skip_ldap_user_verify, s_.mexeclist_group_menu,
                   s_.web_logout_shell})
        EXPECT_EQ(f, 'N');
    EXPECT_STREQ(s_.default_ssh_user, "");
    EXPECT_STREQ(s_.ssh_keypass, "");
    EXPECT_STREQ(s_.ssh_oldkeypass, "");
    EXPECT_STREQ(s_.term_title, "");
    EXPECT_STREQ(s_.web_auth, "");
    EXPECT_STREQ(s_.default_lang, "en_US");
    EXPECT_STREQ(s_.env_vars, "");
    EXPECT_STREQ(s_.eys, "");
    EXPECT_STREQ(s_.motd, "");
    EXPECT_STREQ(s_.nodestate, "");
    // no default: the values on entry stay (sec_code_retry 3 is in range)
    EXPECT_EQ(s_.internal_cmds, 71);
    EXPECT_EQ(s_.cmd_guard, 72);
    EXPECT_EQ(s_.sec_code_retry, 3);
    EXPECT_EQ(s_.two_factor_auth, 74);
    EXPECT_EQ(s_.googlekey_reuse, 75);
    EXPECT_EQ(s_.mexec_history, 76);
    EXPECT_EQ(s_.skip_group_menu, 'M');
    EXPECT_STREQ(s_.duo_ikey, "entry-ikey");
    EXPECT_STREQ(s_.duo_skey, "entry-skey");
    EXPECT_STREQ(s_.duo_apihost, "entry-host");
    EXPECT_STREQ(s_.duo_progname, "entry-prog");
    // The query names the prefixed table but aliases it back to settings, and filters with one OR
    // term per loaded key, default_ssh_port first.
    EXPECT_NE(err.find("FUNCTION load_settings(*bvl_settings)\n"), std::string::npos);
    EXPECT_NE(err.find("load_settings(): Query: SELECT `name`, `value` FROM `st_settings` AS `settings` WHERE "
                       "`name`='default_ssh_port' OR `name`='default_ssh_user' OR "),
              std::string::npos)
        << err;
    // After loading, the record is printed under a "Settings:" heading whose first two lines are
    // default_ssh_port and use_dns.
    EXPECT_NE(err.find("\nSettings:\ndefault_ssh_port = 22\nuse_dns = Y\n"), std::string::npos) << err;
}

// Starting from all zeros, the fields with no default stay zero; sec_code_retry 0 is inside the
// kept span, so it is not raised to 2.
TEST_F(Settings, ZeroedRecordKeepsZeroWhereThereIsNoDefault) {
    std::memset(&s_, 0, sizeof s_);
    load();
    EXPECT_EQ(s_.sec_code_retry, 0);
    EXPECT_EQ(s_.cmd_guard, 0);
    EXPECT_STREQ(s_.duo_ikey, "");
}

// Every plain key with a value that shows it reached its own field.
TEST_F(Settings, EveryPlainKeyReachesItsField) {
    // Integer keys get 101, 102, ... in list order, so a value landing in the wrong field shows as
    // a mismatch that names its key.
    const char *ints[] = {"timeout", "default_ssh_port", "log_ssh", "encrypt_logs", "shell_access_notify",
                          "internal_cmds", "cmd_ctrl", "cmd_guard", "two_factor_auth", "googlekey_reuse",
                          "mexec_concurrency", "nologin_days", "pwexp_days", "shell_activity_timeout",
                          "shell_activity_server", "login_fail_notification", "change_notifications"};
    int v = 101;
    for (const char *k : ints) db_.setting(k, std::to_string(v++));
    // sec_code_retry gets 4 on its own, because a value in the 101 series would fall outside the 0
    // to 5 span that the edge cases show is kept.
    db_.setting("sec_code_retry", "4");
    // The row key duo_email_user fills the field duo_use_email; the key list and the field list
    // below are matched only by position.
    const char *flags[] = {"use_dns", "hide_server_details", "duo_email_user", "user_pass_through", "enable_duo",
                           "enable_yubikey", "enable_google_authenticator", "enable_access_keyword",
                           "security_code_ldap", "tunnel_allow_all", "skip_2fa_saml", "skip_ldap_user_verify",
                           "mexeclist_group_menu", "web_logout_shell"};
    // Flags get 'a', 'b', ... followed by "rest"; only the first character is stored, so each
    // field must hold its own letter and no trailing text.
    char c = 'a';
    for (const char *k : flags) db_.setting(k, std::string(1, c++) + "rest");
    db_.setting("default_ssh_user", "admin");
    db_.setting("web_auth", "saml");
    db_.setting("default_lang", "de_DE");
    db_.setting("env_vars", "LANG=C TZ=UTC");
    db_.setting("motd", "Welcome\nto the gateway");
    db_.setting("nodestate", "primary");
    db_.setting("term_title", "Gateway");
    db_.setting("mexec_history", "999");     // not one of the loaded keys
    db_.setting("skip_group_menu", "Y");     // not one of the loaded keys
    db_.setting("no_such_setting", "x");
    load();
    // Same order as ints, so fields[i] is checked against the value written for ints[i].
    int *fields[] = {&s_.timeout, &s_.default_ssh_port, &s_.log_ssh, &s_.encrypt_logs, &s_.shell_access_notify,
                     &s_.internal_cmds, &s_.cmd_ctrl, &s_.cmd_guard, &s_.two_factor_auth, &s_.googlekey_reuse,
                     &s_.mexec_concurrency, &s_.nologin_days, &s_.pwexp_days, &s_.shell_activity_timeout,
                     &s_.shell_activity_server, &s_.login_fail_notification, &s_.change_notifications};
    v = 101;
    for (size_t i = 0; i < std::size(fields); ++i) EXPECT_EQ(*fields[i], v++) << ints[i];
    EXPECT_EQ(s_.sec_code_retry, 4);
    char *fl[] = {&s_.use_dns, &s_.hide_server_details, &s_.duo_use_email, &s_.user_pass_through, &s_.enable_duo,
                  &s_.enable_yubikey, &s_.enable_google_authenticator, &s_.enable_access_keyword,
                  &s_.security_code_ldap, &s_.tunnel_allow_all, &s_.skip_2fa_saml, &s_.skip_ldap_user_verify,
                  &s_.mexeclist_group_menu, &s_.web_logout_shell};
    c = 'a';
    for (size_t i = 0; i < std::size(fl); ++i) EXPECT_EQ(*fl[i], c++) << flags[i];
    EXPECT_STREQ(s_.default_ssh_user, "admin");
    EXPECT_STREQ(s_.web_auth, "saml");
    EXPECT_STREQ(s_.default_lang, "de_DE");
    EXPECT_STREQ(s_.env_vars, "LANG=C TZ=UTC");
    EXPECT_STREQ(s_.motd, "Welcome\nto the gateway");
    EXPECT_STREQ(s_.nodestate, "primary");
    // "Gateway" comes back with ": " added; the suffix is cut to what fits, so 78 characters get
    // only ":" and 79 or more get nothing.
    EXPECT_STREQ(s_.term_title, "Gateway: ");
    // Both keys had rows, yet their markers from marked() remain, because the query does not
    // select them.
    EXPECT_EQ(s_.mexec_history, 76);
    EXPECT_EQ(s_.skip_group_menu, 'M');
}

// One or more rows and what they must leave in the record.
struct Case {
    // Shown as the test name through PrintTo and the name generator of the instantiation.
    const char *name;
    // Name and value pairs inserted in order; std::nullopt gives a row whose value is NULL.
    std::vector<std::pair<std::string, std::optional<std::string>>> rows;
    // Runs after the load and asserts on the filled record.
    std::function<void(const SETTINGS &)> check;
};

// Test names show the case, not its bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// Inherits the Settings fixture, so each case starts with an empty table and a record built by
// marked().
class SettingsCases : public Settings, public ::testing::WithParamInterface<Case> {};

TEST_P(SettingsCases, Rows) {
    // Rows are inserted in the listed order before the single load.
    for (const auto &[k, v] : GetParam().rows) db_.setting(k, v);
    load();
    // Runs the case's own assertions on the filled record.
    GetParam().check(s_);
}

// Builds filler text of length n, used to probe where each text field is cut.
std::string chars(size_t n, char c = 'x') { return std::string(n, c); }

// sec_code_retry keeps 0 through 5 and turns both 6 and -1 into 2. A flag stores the first
// character of its text: "Yes" gives 'Y', and an empty text stores '\0' instead of keeping the
// default. An empty default_ssh_user or default_lang keeps its default (for example "en_US"). For
// term_title, 78 x's plus ": " would make 80 characters, which is cut to 79, leaving 78 x's and
// ":"; 100 x's are cut to 79 with no suffix.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, SettingsCases,
    ::testing::Values(
        Case{"SecCodeRetrySixIsClamped", {{"sec_code_retry", "6"}}, [](const SETTINGS &s) { EXPECT_EQ(s.sec_code_retry, 2); }},
        Case{"SecCodeRetryNegativeIsClamped", {{"sec_code_retry", "-1"}}, [](const SETTINGS &s) { EXPECT_EQ(s.sec_code_retry, 2); }},
        Case{"SecCodeRetryFiveStays", {{"sec_code_retry", "5"}}, [](const SETTINGS &s) { EXPECT_EQ(s.sec_code_retry, 5); }},
        Case{"SecCodeRetryZeroStays", {{"sec_code_retry", "0"}}, [](const SETTINGS &s) { EXPECT_EQ(s.sec_code_retry, 0); }},
        Case{"UseDnsTakesTheFirstCharacter", {{"use_dns", "Yes"}}, [](const SETTINGS &s) { EXPECT_EQ(s.use_dns, 'Y'); }},
        Case{"UseDnsEmptyStoresNul", {{"use_dns", ""}}, [](const SETTINGS &s) { EXPECT_EQ(s.use_dns, '\0'); }},
        Case{"DefaultSshUserEmptyKeepsDefault", {{"default_ssh_user", ""}},
             [](const SETTINGS &s) { EXPECT_STREQ(s.default_ssh_user, ""); }},
        Case{"DefaultLangEmptyKeepsDefault", {{"default_lang", ""}},
             [](const SETTINGS &s) { EXPECT_STREQ(s.default_lang, "en_US"); }},
        Case{"TermTitleOf79CharactersGetsNothing", {{"term_title", chars(79)}},
             [](const SETTINGS &s) { EXPECT_EQ(std::string(s.term_title), chars(79)); }},
        Case{"TermTitleOf78CharactersGetsTheColon", {{"term_title", chars(78)}},
             [](const SETTINGS &s) { EXPECT_EQ(std::string(s.term_title), chars(78) + ":"); }},
        Case{"TermTitleLongerIsCutAndGetsNothing", {{"term_title", chars(100)}},
             [](const SETTINGS &s) { EXPECT_EQ(std::string(s.term_title), chars(79)); }},
        Case{"TimeoutWordIsZero", {{"timeout", "abc"}}, [](const SETTINGS &s) { EXPECT_EQ(s.timeout, 0); }},
        Case{"IntegerAsAtoiReadsIt", {{"default_ssh_port", "  2222tail"}, {"cmd_guard", "-7"}},
             [](const SETTINGS &s) {
                 // Integers are read in the way atoi reads them: leading blanks are skipped,
                 // parsing stops at "tail", a leading minus is kept, and the word "abc" gives 0.
                 EXPECT_EQ(s.default_ssh_port, 2222);
                 EXPECT_EQ(s.cmd_guard, -7);
             }},
        Case{"NullIntegerAndFlagKeepTheField",
             {{"timeout", std::nullopt}, {"cmd_guard", std::nullopt}, {"use_dns", std::nullopt},
              {"enable_duo", std::nullopt}, {"motd", std::nullopt}},
             [](const SETTINGS &s) {
                 // A NULL value leaves an integer or flag field as it was before the rows were
                 // read, either its default or its entry value, and leaves motd at its default "".
                 EXPECT_EQ(s.timeout, 30);    // the default written first
                 EXPECT_EQ(s.cmd_guard, 72);  // the value on entry
                 EXPECT_EQ(s.use_dns, 'Y');
                 EXPECT_EQ(s.enable_duo, 'N');
                 EXPECT_STREQ(s.motd, "");
             }},
        Case{"TextIsCutToItsField",
             {{"default_ssh_user", chars(40, 'u')}, {"nodestate", chars(20, 'n')}, {"motd", chars(9000, 'm')},
              {"env_vars", chars(2000, 'e')}, {"web_auth", chars(11, 'w')}},
             [](const SETTINGS &s) {
                 // Each over-long text is cut to a fixed length: 40 u's to 32, 20 n's to 10, 9000
                 // m's to 8191, 2000 e's to 1023 and 11 w's to 10.
                 EXPECT_EQ(std::string(s.default_ssh_user), chars(32, 'u'));
                 EXPECT_EQ(std::string(s.nodestate), chars(10, 'n'));
                 EXPECT_EQ(std::string(s.motd), chars(8191, 'm'));
                 EXPECT_EQ(std::string(s.env_vars), chars(1023, 'e'));
                 EXPECT_EQ(std::string(s.web_auth), chars(10, 'w'));
             }},
        Case{"LaterRowsWinAndEmptyTextKeepsTheEarlierOne",
             {{"timeout", "5"}, {"timeout", "7"}, {"use_dns", "N"}, {"use_dns", ""}, {"motd", "first"},
              {"motd", ""}, {"nodestate", "one"}, {"nodestate", "two"}},
             [](const SETTINGS &s) {
                 // A later row for the same key overwrites an earlier one, so timeout ends at 7
                 // and use_dns at '\0' from its empty text; an empty motd is skipped, so "first"
                 // stays.
                 EXPECT_EQ(s.timeout, 7);
                 EXPECT_EQ(s.use_dns, '\0');
                 EXPECT_STREQ(s.motd, "first");
                 EXPECT_STREQ(s.nodestate, "two");
             }},
        Case{"EdikeyAbsentKeepsTheEntryValue", {{"timeout", "5"}},
             [](const SETTINGS &s) { EXPECT_STREQ(s.duo_ikey, "entry-ikey"); }}),
    [](const auto &info) { return std::string(info.param.name); });

// Empty and NULL encrypted values each log "<key> empty" and decrypt nothing, so no ERROR 72 code
// appears and the fields keep their default or entry values.
TEST_F(Settings, EmptyAndNullEncryptedValuesWriteTheirEmptyLines) {
    db_.setting("sakep", "");
    db_.setting("sakepo", std::nullopt);
    db_.setting("eyc", "");
    db_.setting("eys", "");
    db_.setting("edikey", "");
    db_.setting("edskey", "");
    db_.setting("edhost", "");
    db_.setting("edakey", "");
    std::string err = load();
    for (const char *k : {"sakep", "sakepo", "eyc", "eys", "edikey", "edskey", "edhost", "edakey"})
        EXPECT_NE(err.find(std::string("load_settings(): ") + k + " empty\n"), std::string::npos) << k << "\n" << err;
    EXPECT_STREQ(s_.ssh_keypass, "");
    EXPECT_STREQ(s_.duo_ikey, "entry-ikey");
    // Searching for the prefix "ERROR 72" catches any of the eight codes written when decryption
    // fails.
    EXPECT_EQ(err.find("ERROR 72"), std::string::npos) << err;
}

// Gives each test a key record under which key_.encrypt produces values the loader can decrypt.
class EncryptedSettings : public Settings {
protected:
    bvtest::KeyRecord key_;
};

TEST_F(EncryptedSettings, EveryEncryptedKeyIsDecryptedAndNeverShown) {
    const std::vector<std::pair<std::string, std::string>> plain = {
        {"sakep", "Current-Key-Pass-4d1"},   {"sakepo", "Previous-Key-Pass-9e2"},
        {"eyc", "123"},                      {"eys", "yubikey-secret-77a"},
        {"edikey", "DIXXXXXXXXXXXXXXXXXX"},  {"edskey", "duo-secret-key-0c4f7"},
        {"edhost", "api-" + chars(300, 'h') + ".duosecurity.example"},  // two RSA blocks
        {"edakey", "duo-application-key-5b"}};
    // Every encrypted key is stored as ciphertext under this test's key.
    for (const auto &[k, v] : plain) db_.setting(k, key_.encrypt(v));
    std::string err = load();
    EXPECT_STREQ(s_.ssh_keypass, "Current-Key-Pass-4d1");
    EXPECT_STREQ(s_.ssh_oldkeypass, "Previous-Key-Pass-9e2");
    // eyc is decrypted and then read as an integer.
    EXPECT_EQ(s_.eyc, 123);
    EXPECT_STREQ(s_.eys, "yubikey-secret-77a");
    EXPECT_STREQ(s_.duo_ikey, "DIXXXXXXXXXXXXXXXXXX");
    EXPECT_STREQ(s_.duo_skey, "duo-secret-key-0c4f7");
    // The 300-plus character host spans two RSA blocks, so duo_apihost holds values made of more
    // than one block.
    EXPECT_EQ(std::string(s_.duo_apihost), plain[6].second);
    EXPECT_STREQ(s_.duo_progname, "duo-application-key-5b");
    // Both pass phrases are printed only as asterisks.
    EXPECT_NE(err.find("ssh_keypass = ********\nssh_oldkeypass = ********\n"), std::string::npos) << err;
    for (const auto &[k, v] : plain) {
        // Each distinct plaintext must be absent from standard error, so no decrypted value is
        // traced.
        if (k == "eyc") continue;  // "123" is too common a text to look for
        EXPECT_EQ(err.find(v), std::string::npos) << k << " reached standard error";
    }
    EXPECT_EQ(err.find("ERROR 72"), std::string::npos) << err;
}

// Each failed key writes its own code and leaves its field unfilled, and the loader goes on to the
// rest of the rows.
TEST_F(EncryptedSettings, UndecryptableValuesWriteTheirCodesAndLoadingGoesOn) {
    std::string other;
    {
        // a value under another installation's key
        bvtest::KeyRecord foreign;
        // Encrypted under the second record's key, so this installation cannot decrypt it.
        other = foreign.encrypt("foreign");
    }
    // back to this test's own key record
    ::setenv("BRIVANE_KEY_FILE", key_.path().c_str(), 1);
    // Reloads the library after setenv so decryption uses the key file named by BRIVANE_KEY_FILE.
    load_bvl();
    db_.setting("sakep", other);
    // Text that cannot even be decoded fails the same way as a value under a wrong key.
    db_.setting("sakepo", "not base64 at all!");
    db_.setting("eyc", other);
    db_.setting("eys", other);
    db_.setting("edikey", other);
    db_.setting("edskey", other);
    db_.setting("edhost", other);
    db_.setting("edakey", other);
    db_.setting("motd", "still loaded");
    std::string err = load();
    // One code for each of the eight encrypted keys; sakep gives 7220, as the next test also
    // shows.
    for (const char *code : {"ERROR 7220\n", "ERROR 7230\n", "ERROR 7240\n", "ERROR 7250\n", "ERROR 7260\n",
                             "ERROR 7270\n", "ERROR 7280\n", "ERROR 7290\n"})
        EXPECT_NE(err.find(code), std::string::npos) << code << err;
    // After failures, ssh_keypass and eys keep their empty defaults, eyc keeps 0, duo_ikey keeps
    // its entry value, and motd from a later row still loads.
    EXPECT_STREQ(s_.ssh_keypass, "");
    EXPECT_STREQ(s_.eys, "");
    EXPECT_EQ(s_.eyc, 0);
    EXPECT_STREQ(s_.duo_ikey, "entry-ikey");
    EXPECT_STREQ(s_.motd, "still loaded");
}

TEST_F(EncryptedSettings, PassPhraseOfTwoBlocksDoesNotFitItsField) {
    // 257 bytes of room admit one RSA block only.
    db_.setting("sakep", key_.encrypt(chars(250, 'p')));
    std::string err = load();
    // A plaintext of 250 bytes needs two blocks, which overflow the field, so it fails with the
    // same 7220 as a foreign key.
    EXPECT_NE(err.find("ERROR 7220\n"), std::string::npos) << err;
    EXPECT_STREQ(s_.ssh_keypass, "");
}

// The loader exits the process here, so it runs in a child; status 1, no "returned", a notice on
// standard output and the query with the database error on standard error.
TEST_F(Settings, MissingTableEndsTheProcess) {
    db_.sql("DROP TABLE `st_settings`");
    auto r = bvtest::run_child([&] {
        load_settings(&s_);
        std::printf("returned\n");
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("returned"), std::string::npos);
    EXPECT_NE(r.out.find("An error occurred. Please contact administrator."), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("load_settings(): Query failed (SELECT `name`, `value` FROM `st_settings` AS `settings` "
                         "WHERE `name`='default_ssh_port'"),
              std::string::npos)
        << r.err;
    // The failed query text ends with the web_logout_shell term, followed by the server's error
    // message.
    EXPECT_NE(r.err.find("'web_logout_shell'): Error: Table '" + db_.name() + ".st_settings' doesn't exist\n"),
              std::string::npos)
        << r.err;
}

TEST_F(Settings, UnreachableDatabaseEndsTheProcess) {
    // Points the socket at a file that does not exist, so the connection fails and the child exits
    // with status 1.
    std::snprintf(my_config.db_socket, sizeof my_config.db_socket, "%s/none.sock", bvtest::db_servers().dir.c_str());
    auto r = bvtest::run_child([&] {
        load_settings(&s_);
        std::printf("returned\n");
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("returned"), std::string::npos);
    EXPECT_NE(r.out.find("An error occurred. Please contact administrator."), std::string::npos);
    EXPECT_NE(r.err.find("Failed to connect to database: Error: "), std::string::npos) << r.err;
}

}  // namespace
