// Shared SSH users against a real ssh_users table: by id and by name, the
// three secrets written by the openssl command line (and damaged ones), the
// markers, the unmanaged flag, capacities and the failures.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "brivane/libbvl.h"
#include "servers_common.h"
#include "support/catalogue.h"
#include "support/db.h"
#include "support/process.h"

namespace {

using bvtest::Cols;
using bvtest::in_order;

SSHUSER marked() {
    SSHUSER u;
    // Filling every byte with 0x5a leaves no zero bytes anywhere, so the memcmp check can tell a
    // record the loader never touched from one it partly wrote.
    std::memset(&u, 0x5a, sizeof u);
    u.id = -11;
    u.unmanaged = 'u';
    std::strcpy(u.username, "entry-username");
    std::strcpy(u.password, "entry-password");
    std::strcpy(u.ssh_private_key, "entry-key");
    std::strcpy(u.ssh_passphrase, "entry-phrase");
    return u;
}

// Each test gets tables prefixed "su_"; u_ starts from marked() so untouched fields stay
// recognizable.
class SshUsers : public bvtest::ServerDbTest {
protected:
    SshUsers() : ServerDbTest("su_") {}
    void user(int id, Cols cols) {
        // Puts id first in the column list before inserting the row into ssh_users.
        cols.insert(cols.begin(), {"id", std::to_string(id)});
        bvtest::insert(db_, "ssh_users", cols);
    }
    SSHUSER u_ = marked();
};

TEST_F(SshUsers, SecretsDecryptByIdAndByNameAndNeverShow) {
    // The private key is made with the same pass phrase that is stored encrypted beside it.
    const std::string key = bvtest::ssh_keygen("-t ed25519", "Sub-User-Key-Phrase-5");
    user(7, {{"username", "deploy"},
             {"password", secret("password", "Sub-User-Pass-&#1")},
             {"ssh_private_key", secret("key", key)},
             {"ssh_passphrase", secret("pass phrase", "Sub-User-Key-Phrase-5")},
             {"unmanaged", "Y"}});
    // The same row is loaded once by id and once by name, with u_ reset to its markers before each
    // load.
    for (bool by_id : {true, false}) {
        SCOPED_TRACE(by_id ? "by id" : "by name");
        u_ = marked();
        ASSERT_EQ(by_id ? load_ssh_user(&u_, 7, nullptr) : load_ssh_user(&u_, -1, "deploy"), 0);
        std::string err = take();
        EXPECT_EQ(u_.id, 7);
        EXPECT_STREQ(u_.username, "deploy");
        EXPECT_STREQ(u_.password, "Sub-User-Pass-&#1");
        EXPECT_EQ(std::string(u_.ssh_private_key), key);
        EXPECT_STREQ(u_.ssh_passphrase, "Sub-User-Key-Phrase-5");
        EXPECT_EQ(u_.unmanaged, 'Y');
        // in_order requires the banner, then the query selecting by id or by username, then the
        // printed user with all three secrets masked.
        EXPECT_TRUE(in_order(
            err, {"FUNCTION load_ssh_user(&user, id)\n",
                  std::string("load_ssh_user(): Query: SELECT `id`, `username`, `password`, `ssh_private_key`, "
                              "`ssh_passphrase`, `unmanaged` FROM `su_ssh_users` WHERE ") +
                      (by_id ? "`id`='7'\n" : "`username`='deploy'\n"),
                  "\nSub SSH User:-\n\tid: 7\n\tusername: deploy\n\tpassword: ********\n\tssh_private_key: "
                  "********\n\tssh_passphrase: ********\n\tunmanaged: Y\n\n"}));
        // The prefix covers codes 8410 to 8412, so no secret failed to decrypt.
        EXPECT_EQ(err.find("ERROR 841"), std::string::npos) << err;
    }
}

// id 0 or more selects by id whatever the name; below 0 by name.
TEST_F(SshUsers, IdWinsOverTheName) {
    user(7, {{"username", "seven"}});
    user(8, {{"username", "eight"}});
    // The id and name passed in, the expected return value, and the id the record should hold
    // afterwards (-11 means it kept its marker).
    struct Case {
        int id;
        const char *name;
        int result;
        int loaded;
    };
    // Any id of 0 or more selects by id, so {7,"eight"} loads 7 and {0,"seven"} finds no row and
    // returns -1; a negative id such as -5 selects by name.
    for (Case c : {Case{7, nullptr, 0, 7}, Case{7, "eight", 0, 7}, Case{0, "seven", -1, -11}, Case{-1, "eight", 0, 8},
                   Case{-5, "seven", 0, 7}, Case{-1, "nobody", -1, -11}, Case{42, nullptr, -1, -11}}) {
        u_ = marked();
        EXPECT_EQ(load_ssh_user(&u_, c.id, c.name), c.result) << c.id << " " << (c.name ? c.name : "null");
        EXPECT_EQ(u_.id, c.loaded) << c.id;
    }
    // not found: the record is left as it was
    u_ = marked();
    ASSERT_EQ(load_ssh_user(&u_, 42, nullptr), -1);
    SSHUSER untouched = marked();
    // A failed lookup writes no byte of the record.
    EXPECT_EQ(std::memcmp(&u_, &untouched, sizeof u_), 0);
}

TEST_F(SshUsers, NothingStoredGivesTheEmptyMarkerAndEmptyTextsKeepTheFields) {
    // NULL secrets and empty secrets both give the {EMPTY} marker; an empty username keeps the
    // entry value.
    user(3, {{"username", ""}, {"password", std::nullopt}, {"ssh_private_key", std::nullopt},
             {"ssh_passphrase", std::nullopt}, {"unmanaged", "N"}});
    user(4, {{"username", "four"}, {"password", ""}, {"ssh_private_key", ""}, {"ssh_passphrase", ""}});
    for (int id : {3, 4}) {
        u_ = marked();
        ASSERT_EQ(load_ssh_user(&u_, id, nullptr), 0);
        EXPECT_EQ(u_.id, id);
        EXPECT_STREQ(u_.username, id == 3 ? "entry-username" : "four");
        EXPECT_STREQ(u_.password, "{EMPTY}");
        EXPECT_STREQ(u_.ssh_private_key, "{EMPTY}");
        EXPECT_STREQ(u_.ssh_passphrase, "{EMPTY}");
        EXPECT_EQ(u_.unmanaged, 'N');
    }
}

TEST_F(SshUsers, UnmanagedIsYOnlyForACapitalY) {
    // Only an exact capital Y gives 'Y'; lowercase y, an empty text and anything else give 'N'.
    const std::pair<const char *, char> cases[] = {{"Y", 'Y'}, {"y", 'N'}, {"N", 'N'}, {"", 'N'}, {"x", 'N'}};
    int id = 10;
    for (const auto &[stored, flag] : cases) {
        user(id, {{"username", "u" + std::to_string(id)}, {"unmanaged", stored}});
        u_ = marked();
        ASSERT_EQ(load_ssh_user(&u_, id, nullptr), 0);
        EXPECT_EQ(u_.unmanaged, flag) << "'" << stored << "'";
        ++id;
    }
    // a database that allows NULL there
    db_.sql("ALTER TABLE `su_ssh_users` MODIFY `unmanaged` CHAR(1) NULL");
    // A NULL unmanaged value also gives 'N'.
    user(20, {{"username", "u20"}, {"unmanaged", std::nullopt}});
    u_ = marked();
    ASSERT_EQ(load_ssh_user(&u_, 20, nullptr), 0);
    EXPECT_EQ(u_.unmanaged, 'N');
}

TEST_F(SshUsers, DamagedSecretsGiveTheErrorMarkerAndTheirCodes) {
    // Each damaged value carries its reason, shown by SCOPED_TRACE, and a text built from this
    // test's key and a foreign one.
    auto damaged = bvtest::damaged_values(key(), foreign());
    int id = 30;
    for (const auto &d : damaged) {
        SCOPED_TRACE(d.why);
        user(id, {{"username", "d" + std::to_string(id)}, {"password", d.text}, {"ssh_private_key", d.text},
                  {"ssh_passphrase", d.text}});
        u_ = marked();
        ASSERT_EQ(load_ssh_user(&u_, id, nullptr), 0);
        EXPECT_STREQ(u_.password, "{ERROR}");
        EXPECT_STREQ(u_.ssh_private_key, "{ERROR}");
        EXPECT_STREQ(u_.ssh_passphrase, "{ERROR}");
        // Each row writes its three codes in column order: password, private key, pass phrase.
        EXPECT_TRUE(in_order(take(), {"ERROR 8410\n", "ERROR 8411\n", "ERROR 8412\n"}));
        ++id;
    }
}

// The password and pass phrase take one RSA block (214 bytes), the key up
// to the field's 8191 characters; the user name is cut to its 32.
TEST_F(SshUsers, ValuesAtAndOverCapacity) {
    // 214 bytes fit in one RSA block and 215 do not, so the pass phrase fails with 8412 while the
    // password loads.
    const std::string p214 = bvtest::text_of(214, 'p'), p215 = bvtest::text_of(215, 'q');
    // A key of 1712 bytes spans several blocks and still loads whole.
    const std::string key = bvtest::text_of(1712, 'k');
    user(1, {{"username", std::string(32, 'n')}, {"password", secret("214", p214)}, {"ssh_private_key", secret("key", key)},
             {"ssh_passphrase", secret("215", p215)}});
    ASSERT_EQ(load_ssh_user(&u_, 1, nullptr), 0);
    EXPECT_EQ(std::string(u_.username), std::string(32, 'n'));
    EXPECT_EQ(std::string(u_.password), p214);
    EXPECT_EQ(std::string(u_.ssh_private_key), key);
    EXPECT_STREQ(u_.ssh_passphrase, "{ERROR}");
    EXPECT_NE(take().find("ERROR 8412\n"), std::string::npos);

    // Widening the column lets a 60-character name be stored, which the loader then cuts to 32.
    db_.sql("ALTER TABLE `su_ssh_users` MODIFY `username` VARCHAR(100)");
    user(2, {{"username", std::string(60, 'm')}});
    ASSERT_EQ(load_ssh_user(&u_, 2, nullptr), 0);
    EXPECT_EQ(std::string(u_.username), std::string(32, 'm'));
    // a name longer than the field is looked up as it is
    u_ = marked();
    // The lookup uses all 60 characters, so it matches row 2 even though the loaded name is
    // shorter.
    ASSERT_EQ(load_ssh_user(&u_, -1, std::string(60, 'm').c_str()), 0);
    EXPECT_EQ(u_.id, 2);
}

TEST_F(SshUsers, QuotesInTheNameAreMatchedLiterally) {
    // A quote and a backslash in the name must round-trip through the query.
    user(5, {{"username", "o'neil\\x"}});
    user(6, {{"username", "other"}});
    ASSERT_EQ(load_ssh_user(&u_, -1, "o'neil\\x"), 0);
    EXPECT_EQ(u_.id, 5);
    u_ = marked();
    // Strings shaped like SQL match no row, so both calls return -1 and the id keeps its -11
    // marker.
    EXPECT_EQ(load_ssh_user(&u_, -1, "x' OR '1'='1"), -1);
    EXPECT_EQ(load_ssh_user(&u_, -1, "other' -- "), -1);
    EXPECT_EQ(u_.id, -11);
}

// A negative id without a name is refused before any connection is made:
// with a database that cannot be reached the call still returns.
TEST_F(SshUsers, NoIdAndNoNameIsRefusedWithoutConnecting) {
    // The socket points at a missing file, so any attempt to connect would end the child.
    std::snprintf(my_config.db_socket, sizeof my_config.db_socket, "%s/none.sock", bvtest::db_servers().dir.c_str());
    // A negative id with no name returns -1 and logs the refusal, and no connect_database trace
    // appears.
    auto r = bvtest::run_child([&] { std::printf("[%d]\n", load_ssh_user(&u_, -3, nullptr)); });
    child_err(r.err);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("[-1]"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Invalid ssh_user id: -3 or username: (null)\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("connect_database"), std::string::npos) << r.err;
    // with a name, the same unreachable database ends the process
    r = bvtest::run_child([&] { load_ssh_user(&u_, -3, "someone"); std::printf("returned\n"); });
    // Here the load does reach the connection, which ends the child with status 1 before
    // "returned" is printed.
    child_err(r.err);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("returned"), std::string::npos);
}

// A failed statement shows the user the general error notice, and the
// caller goes on with -1.
TEST_F(SshUsers, FailedStatementReturnsAfterTheGeneralNotice) {
    db_.sql("DROP TABLE `su_ssh_users`");
    // After the table is dropped, the child prints the general notice before -1 and exits with
    // status 0.
    auto r = bvtest::run_child([&] { std::printf("[%d]\n", load_ssh_user(&u_, 7, nullptr)); });
    child_err(r.err);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(in_order(r.out, {"An error occurred. Please contact administrator.", "[-1]"})) << r.out;
    EXPECT_NE(r.err.find("Query failed (SELECT `id`, `username`, `password`, `ssh_private_key`, `ssh_passphrase`, "
                         "`unmanaged` FROM `su_ssh_users` WHERE `id`='7'): Error 1146: Table '" +
                         db_.name() + ".su_ssh_users' doesn't exist\n"),
              std::string::npos)
        << r.err;
    // The cleanup trace is written even though the call returns to its caller.
    EXPECT_NE(r.err.find("FUNCTION cleanup(status, message): 1, "), std::string::npos) << r.err;
}

TEST_F(SshUsers, NameTooLongForTheStatementIsRefused) {
    // A 41000-character name makes the statement too long, so it is refused with the notice and
    // -1.
    auto r = bvtest::run_child([&] { std::printf("[%d]\n", load_ssh_user(&u_, -1, std::string(41000, 'n').c_str())); });
    child_err(r.err);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(in_order(r.out, {"An error occurred. Please contact administrator.", "[-1]"})) << r.out;
    EXPECT_NE(r.err.find("load_ssh_user(): Statement too long ("), std::string::npos) << r.err;
}

TEST_F(SshUsers, MarkersComeFromTheCatalogue) {
    // The catalogue maps {EMPTY} and {ERROR} to other words, and it is used only inside the child
    // process.
    bvtest::Catalogue cat({{"{EMPTY}", "{LEER}"}, {"{ERROR}", "{FEHLER}"}});
    ASSERT_TRUE(cat.ok()) << cat.error();
    user(9, {{"username", "nine"}, {"password", "AAAA"}});
    auto r = bvtest::run_child([&] {
        cat.use();
        load_ssh_user(&u_, 9, nullptr);
        std::printf("[%s][%s][%s]\n", u_.password, u_.ssh_private_key, u_.ssh_passphrase);
    });
    child_err(r.err);
    // "AAAA" does not decrypt, giving the translated error marker; the NULL key and pass phrase
    // give the translated empty marker.
    EXPECT_NE(r.out.find("[{FEHLER}][{LEER}][{LEER}]"), std::string::npos) << r.out;
}

}  // namespace
