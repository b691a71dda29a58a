// The LDAP directory loader against a real ldap table; the encrypted
// columns are written by the openssl command line under a key record made
// by bvkeytool.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brivane/libbvl.h"
#include "support/db.h"
#include "support/process.h"

namespace {

using bvtest::capture_stderr;
using Value = std::optional<std::string>;

// Plain directory data, each text distinct enough to be found anywhere in
// standard error.
const std::map<std::string, std::string> kPlain = {
    {"uris", "ldaps://dc1.corp.example:636 ldaps://dc2.corp.example:636"},
    {"binddn", "CN=svc-gateway,OU=Service Accounts,DC=corp,DC=example"},
    {"bindpass", "Bind-P4ss-w0rd!x9q"},
    {"basedn", "OU=People,DC=corp,DC=example"},
    {"filter", "(&(objectClass=person)(memberOf=CN=gw-users,DC=corp,DC=example))"},
};
// The five encrypted columns in the order the loader reports them: decrypt failures carry codes
// 7310 to 7350 and the "empty" lines appear in this order too.
const char *const kSecretColumns[] = {"uris", "binddn", "bindpass", "basedn", "filter"};

// The record's five decrypted fields by column name.
char *field(ldapsettings &l, const std::string &column) {
    // Maps a column name to the char buffer the loader fills, so tests can loop over
    // kSecretColumns; any name not matched earlier falls through to filter.
    if (column == "uris") return l.uris;
    if (column == "binddn") return l.binddn;
    if (column == "bindpass") return l.bindpass;
    if (column == "basedn") return l.basedn;
    return l.filter;
}

// A record full of leftovers from an earlier directory, to see what the
// loader resets and what it keeps.
ldapsettings leftovers() {
    // Zeroing first gives the fields not set below a known value, so a later check can tell a
    // field the loader wrote from one it left alone.
    ldapsettings l;
    std::memset(&l, 0, sizeof l);
    l.id = 99;
    l.timeout = 77;
    l.starttls = 'Q';
    std::strcpy(l.name, "entry-name");
    // Each secret field starts non-empty, so an empty field after loading proves the loader
    // cleared it.
    for (const char *c : kSecretColumns) std::strcpy(field(l, c), "old-secret-value");
    std::strcpy(l.uidattr, "old-uid");
    return l;
}

// Turns a value into an SQL literal: nullopt becomes NULL, and each quote or backslash is doubled,
// so O'x becomes 'O''x'.
std::string quoted(const Value &v) {
    if (!v) return "NULL";
    std::string q = "'";
    for (char c : *v) {
        if (c == '\'' || c == '\\') q += c;
        q += c;
    }
    return q + "'";
}

class LdapSettings : public ::testing::Test {
protected:
    // Runs once per suite; the key record and cipher texts are shared by every test through the
    // static pointers and freed in TearDownTestSuite.
    static void SetUpTestSuite() {
        {
            // A value under another installation's key, made before this
            // suite's own record is loaded.
            bvtest::KeyRecord other;
            // The inner scope ends other's lifetime before key_ is constructed, so the foreign
            // cipher text is the only thing left of that key.
            foreign_ = new std::string(other.encrypt("foreign bind password"));
        }
        key_ = new bvtest::KeyRecord();
        cipher_ = new std::map<std::string, std::string>();
        // Each plain value is encrypted once here, so every test inserts the same cipher text for
        // a column.
        for (const auto &[k, v] : kPlain) (*cipher_)[k] = key_->encrypt(v);
    }
    static void TearDownTestSuite() {
        delete key_;
        delete cipher_;
        delete foreign_;
    }

    // Table names take the "ld_" prefix, which is why the logged queries read FROM `ld_ldap`.
    bvtest::TestDb db_{"ld_"};
    // gtest builds a new fixture for each test, so every test starts from a fresh leftovers
    // record.
    ldapsettings l_ = leftovers();

    // Fills the global my_config the loader connects with; a test that edits my_config does so
    // after this has run.
    void SetUp() override { db_.fill_config(my_config); }

    // Adds a directory; columns not named take the table's defaults.
    void directory(int id, std::map<std::string, Value> cols) {
        // The id always comes first and the other columns follow in map order, so directory(4,
        // {{"name", "Off"}}) runs INSERT INTO `ld_ldap` (`id`, `name`) VALUES (4, 'Off').
        std::string names = "`id`", values = std::to_string(id);
        for (const auto &[k, v] : cols) {
            names += ", `" + k + "`";
            values += ", " + quoted(v);
        }
        db_.sql("INSERT INTO `" + db_.table("ldap") + "` (" + names + ") VALUES (" + values + ")");
    }
    // The five encrypted columns as this installation stores them.
    static std::map<std::string, Value> encrypted() {
        std::map<std::string, Value> cols;
        for (const auto &[k, v] : *cipher_) cols[k] = v;
        return cols;
    }

    std::string load(int id) {
        // The loader writes into l_ in place; only its standard error output is returned for the
        // text checks.
        return capture_stderr([&] { load_ldapsettings(&l_, id); });
    }

    static bvtest::KeyRecord *key_;
    static std::map<std::string, std::string> *cipher_;
    static std::string *foreign_;
};
bvtest::KeyRecord *LdapSettings::key_ = nullptr;
std::map<std::string, std::string> *LdapSettings::cipher_ = nullptr;
std::string *LdapSettings::foreign_ = nullptr;

void expect_no_directory(const ldapsettings &l, const std::string &err) {
    // When nothing matches, the loader resets id, timeout and starttls, empties the six string
    // fields and prints no settings dump; name is the one field it keeps.
    EXPECT_NE(err.find("load_ldapsettings(): No active LDAP\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("LDAP Settings:"), std::string::npos) << err;
    EXPECT_EQ(l.id, 0);
    EXPECT_EQ(l.timeout, 10);
    EXPECT_EQ(l.starttls, 'N');
    EXPECT_STREQ(l.name, "entry-name");  // never reset
    for (const char *c : {l.uris, l.binddn, l.bindpass, l.basedn, l.filter, l.uidattr}) EXPECT_STREQ(c, "");
}

TEST_F(LdapSettings, NoDirectoryLeavesTheDefaults) {
    // The only row is inactive, so id 0, which uses the rank-ordered query, finds nothing.
    directory(4, {{"name", "Off"}, {"active", "N"}, {"uris", (*cipher_)["uris"]}});
    std::string err = load(0);
    expect_no_directory(l_, err);
    EXPECT_NE(err.find("FUNCTION load_ldapsettings(*ldapsettings)\n"), std::string::npos) << err;
    EXPECT_NE(err.find("load_ldapsettings(): Query: SELECT `id`, `name`, `timeout`, `starttls`, `uris`, `binddn`, "
                       "`bindpass`, `basedn`, `filter`, `uidattr` FROM `ld_ldap` AS `ldap` WHERE `active` = 'Y' "
                       "ORDER BY `rank` ASC limit 1\n"),
              std::string::npos)
        << err;
}

// Which directory an id selects among active and inactive ones of several
// ranks.
TEST_F(LdapSettings, IdOrTheActiveDirectoryOfLowestRank) {
    directory(1, {{"name", "Rank three"}, {"rank", "3"}});
    directory(2, {{"name", "Rank one"}, {"rank", "1"}});
    directory(3, {{"name", "Inactive rank zero"}, {"rank", "0"}, {"active", "N"}});
    directory(7, {{"name", "Inactive"}, {"rank", "5"}, {"active", "N"}});
    directory(9, {{"name", "Rank two"}, {"rank", "2"}});
    struct Pick {
        int id;
        int loaded;  // 0: no directory
    } picks[] = {{0, 2}, {-5, 2}, {1, 1}, {9, 9}, {3, 0}, {7, 0}, {42, 0}};
    for (const Pick &p : picks) {
        SCOPED_TRACE("id " + std::to_string(p.id));
        // Reset before each load, because l_ still holds what the previous pick loaded.
        l_ = leftovers();
        std::string err = load(p.id);
        if (p.loaded == 0) {
            expect_no_directory(l_, err);
        } else {
            EXPECT_EQ(l_.id, p.loaded);
            EXPECT_EQ(err.find("No active LDAP"), std::string::npos) << err;
        }
        // A positive id switches to a query that matches id and active and has no ORDER BY or
        // limit; any other id uses the rank query.
        if (p.id > 0)
            EXPECT_NE(err.find("FROM `ld_ldap` AS `ldap` WHERE `id` = '" + std::to_string(p.id) +
                               "' AND `active` = 'Y'\n"),
                      std::string::npos)
                << err;
        else
            EXPECT_NE(err.find("WHERE `active` = 'Y' ORDER BY `rank` ASC limit 1\n"), std::string::npos) << err;
    }
}

TEST_F(LdapSettings, EveryEncryptedColumnIsDecryptedAndNeverShown) {
    auto cols = encrypted();
    cols["name"] = "Corporate directory";
    cols["timeout"] = "25";
    cols["starttls"] = "Y";
    cols["uidattr"] = "sAMAccountName";
    directory(5, cols);
    std::string err = load(5);
    EXPECT_EQ(l_.id, 5);
    EXPECT_STREQ(l_.name, "Corporate directory");
    EXPECT_EQ(l_.timeout, 25);
    EXPECT_EQ(l_.starttls, 'Y');
    for (const char *c : kSecretColumns) EXPECT_EQ(std::string(field(l_, c)), kPlain.at(c)) << c;
    EXPECT_STREQ(l_.uidattr, "sAMAccountName");
    // The dump shows the plain columns as stored and masks each of the five encrypted columns as
    // ********.
    EXPECT_NE(err.find("\nLDAP Settings:\nid = 5\nname = Corporate directory\ntimeout = 25\nstarttls = Y\n"
                       "uris = ********\nbinddn = ********\nbindpass = ********\nbasedn = ********\n"
                       "filter = ********\nuidattr = sAMAccountName\n\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("ERROR 73"), std::string::npos) << err;
    // All columns are set, so no "empty" line may appear.
    EXPECT_EQ(err.find(" empty\n"), std::string::npos) << err;
    for (const auto &[k, v] : kPlain) {
        EXPECT_EQ(err.find(v), std::string::npos) << k << " reached standard error";
        // A 12-character prefix also catches a plain value that reached standard error only in
        // part.
        EXPECT_EQ(err.find(v.substr(0, 12)), std::string::npos) << k << " in part reached standard error";
    }
}

// Each column that does not decrypt writes its code and its own line, one
// after the other; its field stays empty (no marker text) and every other
// column is still loaded.
TEST_F(LdapSettings, UndecryptableColumnLeavesItsFieldEmptyAndTheRestLoads) {
    struct Damage {
        const char *column;
        std::string value;
        const char *lines;
    } damages[] = {
        {"uris", *foreign_, "ERROR 7310\nload_ldapsettings(): URIs decrypt failed\n"},
        {"binddn", "not Base64 at all!", "ERROR 7320\nload_ldapsettings(): binddn decrypt failed\n"},
        {"bindpass", *foreign_, "ERROR 7330\nload_ldapsettings(): bindpass decrypt failed\n"},
        {"basedn", (*cipher_)["basedn"].substr(0, 340), "ERROR 7340\nload_ldapsettings(): basedn decrypt failed\n"},
        {"filter", *foreign_, "ERROR 7350\nload_ldapsettings(): filter decrypt failed\n"},
    };
    for (const Damage &d : damages) {
        SCOPED_TRACE(d.column);
        // Emptying the table leaves this iteration's row as the only one with id 6.
        db_.sql("DELETE FROM `" + db_.table("ldap") + "`");
        auto cols = encrypted();
        cols[d.column] = d.value;
        cols["name"] = "Damaged";
        cols["timeout"] = "12";
        cols["starttls"] = "Y";
        cols["uidattr"] = "uid";
        directory(6, cols);
        l_ = leftovers();
        std::string err = load(6);
        EXPECT_NE(err.find(d.lines), std::string::npos) << err;
        // The lines check above already requires one "ERROR 73" code, so first and last occurrence
        // being equal means exactly one.
        EXPECT_EQ(err.find("ERROR 73"), err.rfind("ERROR 73")) << "one code only\n" << err;
        EXPECT_STREQ(field(l_, d.column), "");
        for (const char *c : kSecretColumns)
            if (std::strcmp(c, d.column) != 0) {
                EXPECT_EQ(std::string(field(l_, c)), kPlain.at(c)) << c;
            }
        EXPECT_EQ(l_.id, 6);
        EXPECT_STREQ(l_.name, "Damaged");
        EXPECT_EQ(l_.timeout, 12);
        EXPECT_EQ(l_.starttls, 'Y');
        EXPECT_STREQ(l_.uidattr, "uid");
        for (const auto &[k, v] : kPlain) EXPECT_EQ(err.find(v), std::string::npos) << k << " reached standard error";
        // A decrypt under the wrong key must not leak the foreign plain text either.
        EXPECT_EQ(err.find("foreign bind password"), std::string::npos);
    }
}

TEST_F(LdapSettings, EmptyAndAbsentColumnsLeaveTheirFields) {
    // Empty strings and NULLs are mixed so that both kinds are covered, for the plain columns and
    // the encrypted ones.
    directory(3, {{"name", ""},
                  {"timeout", std::nullopt},
                  {"starttls", ""},
                  {"uris", ""},
                  {"binddn", std::nullopt},
                  {"bindpass", ""},
                  {"basedn", std::nullopt},
                  {"filter", ""},
                  {"uidattr", std::nullopt}});
    std::string err = load(3);
    EXPECT_EQ(l_.id, 3);
    // An empty name leaves the leftover value, while a NULL timeout and an empty starttls fall
    // back to 10 and 'N'.
    EXPECT_STREQ(l_.name, "entry-name");
    EXPECT_EQ(l_.timeout, 10);
    EXPECT_EQ(l_.starttls, 'N');
    for (const char *c : kSecretColumns) EXPECT_STREQ(field(l_, c), "") << c;
    EXPECT_STREQ(l_.uidattr, "");
    // Empty and NULL encrypted columns log the same "empty" line, in column order, and neither
    // counts as a decrypt error.
    EXPECT_TRUE(bvtest::in_order(err, {"load_ldapsettings(): ldap_uris empty", "load_ldapsettings(): ldap_binddn empty",
                                       "load_ldapsettings(): ldap_bindpass empty",
                                       "load_ldapsettings(): ldap_basedn empty",
                                       "load_ldapsettings(): ldap_filter empty"}))
        << err;
    EXPECT_EQ(err.find("ERROR 73"), std::string::npos) << err;
    EXPECT_NE(err.find("\nid = 3\nname = entry-name\ntimeout = 10\nstarttls = N\n"), std::string::npos) << err;
}

// Texts at and over their fields' capacity, and the working buffer of the
// cipher text: two RSA blocks fit it, three are cut there and do not
// decrypt.
TEST_F(LdapSettings, LongValuesAreCutToTheirFields) {
    // These strings outlive the loop, so the check lambdas can capture them by reference.
    const std::string dn(300, 'd'), pass(300, 'p'), uris2(428, 'u'), uris3(429, 'v');
    struct Long {
        std::map<std::string, Value> cols;
        std::function<void(const ldapsettings &, const std::string &)> check;
    } cases[] = {
        {{{"name", std::string(127, 'n')}, {"uidattr", std::string(79, 'a')}, {"uris", key_->encrypt(uris2)},
          {"binddn", key_->encrypt(std::string(255, 'b'))}},
         [&](const ldapsettings &l, const std::string &err) {
             EXPECT_EQ(std::string(l.name), std::string(127, 'n'));
             EXPECT_EQ(std::string(l.uidattr), std::string(79, 'a'));
             EXPECT_EQ(std::string(l.uris), uris2);
             EXPECT_EQ(std::string(l.binddn), std::string(255, 'b'));
             EXPECT_EQ(err.find("ERROR 73"), std::string::npos) << err;
         }},
        {{{"name", std::string(200, 'N')}, {"uidattr", std::string(100, 'A')}, {"uris", key_->encrypt(uris3)},
          {"binddn", key_->encrypt(dn)}, {"bindpass", key_->encrypt(pass)}},
         [&](const ldapsettings &l, const std::string &err) {
             EXPECT_EQ(std::string(l.name), std::string(127, 'N'));
             EXPECT_EQ(std::string(l.uidattr), std::string(79, 'A'));
             EXPECT_STREQ(l.uris, "");
             EXPECT_NE(err.find("ERROR 7310\nload_ldapsettings(): URIs decrypt failed\n"), std::string::npos) << err;
             EXPECT_EQ(std::string(l.binddn), dn.substr(0, 255));
             EXPECT_EQ(std::string(l.bindpass), pass.substr(0, 255));
             // Even cut values must stay off standard error; the 20-character prefixes catch a
             // partial leak.
             EXPECT_EQ(err.find(pass.substr(0, 20)), std::string::npos) << "bind password reached standard error";
             EXPECT_EQ(err.find(dn.substr(0, 20)), std::string::npos) << "bind DN reached standard error";
         }},
    };
    for (const Long &c : cases) {
        // The table is emptied first, so each case inserts id 2 into an empty table.
        db_.sql("DELETE FROM `" + db_.table("ldap") + "`");
        directory(2, c.cols);
        l_ = leftovers();
        std::string err = load(2);
        EXPECT_EQ(l_.id, 2);
        c.check(l_, err);
    }
}

TEST_F(LdapSettings, MissingTableEndsTheProcess) {
    db_.sql("DROP TABLE `ld_ldap`");
    // Runs in a child process, so the process exit seen below does not end the test binary.
    auto r = bvtest::run_child([&] {
        load_ldapsettings(&l_, 4);
        std::printf("returned\n");
    });
    // Exit status 1 with no "returned" line shows the loader exits instead of returning; users see
    // only the general message on standard output, while the failed query and the server error go
    // to standard error.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("returned"), std::string::npos);
    EXPECT_NE(r.out.find("An error occurred. Please contact administrator."), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("load_ldapsettings(): Query failed (SELECT `id`, `name`, `timeout`, `starttls`, `uris`, "
                         "`binddn`, `bindpass`, `basedn`, `filter`, `uidattr` FROM `ld_ldap` AS `ldap` WHERE `id` = "
                         "'4' AND `active` = 'Y'): Error: Table '" +
                         db_.name() + ".ld_ldap' doesn't exist\n"),
              std::string::npos)
        << r.err;
}

TEST_F(LdapSettings, UnreachableDatabaseEndsTheProcess) {
    // Points the connection at a socket file that does not exist in the test servers' directory.
    std::snprintf(my_config.db_socket, sizeof my_config.db_socket, "%s/none.sock", bvtest::db_servers().dir.c_str());
    auto r = bvtest::run_child([&] {
        load_ldapsettings(&l_, 0);
        std::printf("returned\n");
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("returned"), std::string::npos);
    EXPECT_NE(r.out.find("An error occurred. Please contact administrator."), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Failed to connect to database: Error: "), std::string::npos) << r.err;
    // The connection fails before any query is built, so no query line is logged.
    EXPECT_EQ(r.err.find("load_ldapsettings(): Query:"), std::string::npos) << r.err;
}

}  // namespace
