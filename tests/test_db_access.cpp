// A user's access rights from real grant tables: the group level first, then
// the user's own entries, on a record that is never reset.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "brivane/libbvl.h"
#include "support/db.h"
#include "support/process.h"

namespace {

using bvtest::capture_stderr;

// The group and user that SetUp puts into my_user; the cases also grant to kGroup + 1 and kUser +
// 1 to show that other ids are ignored.
constexpr int kGroup = 7;
constexpr int kUser = 41;

// The record as 12 characters in field order, so that a whole record is
// compared (and shown) at once; a NUL flag shows as '0'.
std::string flags(const acl &a) {
    // The order here must match record_of and kNames, because a flag's position in the string is
    // how the cases name it. For example, index 4 is view_serverdet, which the function named
    // "view" sets.
    std::string s = {a.bvsh,          a.scp,           a.sftp,
                     a.mosh,          a.view_serverdet, a.view_encrypted_fields,
                     a.view_password, a.view_privatekey_passphrase, a.allow_mexec,
                     a.allow_ssh_tunnel, a.supergroups, a.view_ip};
    for (char &c : s)
        if (c == '\0') c = '0';
    return s;
}

// Turns a 12-character string from a case into a record, the reverse of flags. '0' becomes NUL and
// any other character is stored as it stands, so "YNq0…" gives bvsh 'Y', scp 'N', sftp 'q' and
// mosh NUL. f must hold at least 12 characters.
acl record_of(const std::string &f) {
    acl a;
    // Zeroes the whole record first, so that any member outside the twelve listed ones is zero
    // rather than indeterminate.
    std::memset(&a, 0, sizeof a);
    char *p[] = {&a.bvsh,           &a.scp,           &a.sftp,
                 &a.mosh,           &a.view_serverdet, &a.view_encrypted_fields,
                 &a.view_password,  &a.view_privatekey_passphrase, &a.allow_mexec,
                 &a.allow_ssh_tunnel, &a.supergroups, &a.view_ip};
    for (std::size_t i = 0; i < 12; ++i) *p[i] = f[i] == '0' ? '\0' : f[i];
    return a;
}

// The function names of the table, in record order.
const char *const kNames[] = {"bvsh",          "scp",         "sftp",
                              "mosh",          "view",        "view_encrypted_fields",
                              "view_password", "view_privatekey_passphrase", "allow_mexec",
                              "ssh_tunnel",    "supergroups", "view_ip"};

// Each test gets a fresh database whose table names carry the prefix ac_. my_config points at that
// database, and my_user is set to group 7, user 41. The traced queries show load_acl taking its
// ids from my_user.
class Acl : public ::testing::Test {
protected:
    bvtest::TestDb db_{"ac_"};

    void SetUp() override {
        // Without this, load_acl would query whatever database my_config held from an earlier
        // test.
        db_.fill_config(my_config);
        // my_user is global and some tests change its group_id, so it is cleared and set again
        // before every test.
        std::memset(&my_user, 0, sizeof my_user);
        my_user.group_id = kGroup;
        my_user.id = kUser;
    }

    // Adds a function and returns its id.
    int function(const std::string &name, int module = 1) {
        // The name goes between quotes as it stands, so the names used in these tests contain no
        // quote.
        db_.sql("INSERT INTO `ac_acl_functions` (`module_id`, `name`) VALUES (" + std::to_string(module) + ", '" +
                name + "')");
        // Relies on the ids of the new table increasing with each insert, so that the largest id
        // is the row just added.
        return std::stoi(*db_.value("SELECT MAX(`id`) FROM `ac_acl_functions`"));
    }
    void group_grant(int func, int group = kGroup) {
        db_.sql("INSERT INTO `ac_usergroup_func_acls` (`usergroup_id`, `func_id`) VALUES (" + std::to_string(group) +
                ", " + std::to_string(func) + ")");
    }
    // std::nullopt writes SQL NULL, and any other value is quoted, so "" stores an empty string;
    // the cases use both.
    void user_entry(int func, const std::optional<std::string> &access, int user = kUser) {
        db_.sql("INSERT INTO `ac_user_func_acls` (`user_id`, `func_id`, `access`) VALUES (" + std::to_string(user) +
                ", " + std::to_string(func) + ", " + (access ? "'" + *access + "'" : std::string("NULL")) + ")");
    }

    // Returns what load_acl writes to stderr during the call, which is its trace of queries and
    // records.
    std::string load(acl &a) {
        return capture_stderr([&] { load_acl(&a); });
    }
};

// Each function is granted to its own group 100 + i, so a load sees exactly one grant. Starting
// from all 'N', only position i may turn 'Y'. This ties the order of kNames to the order of the
// record.
TEST_F(Acl, EachFunctionSetsItsOwnFlagOnly) {
    for (std::size_t i = 0; i < 12; ++i) group_grant(function(kNames[i]), 100 + static_cast<int>(i));
    for (std::size_t i = 0; i < 12; ++i) {
        my_user.group_id = 100 + static_cast<int>(i);
        acl a = record_of("NNNNNNNNNNNN");
        load(a);
        std::string want(12, 'N');
        want[i] = 'Y';
        EXPECT_EQ(flags(a), want) << kNames[i];
    }
}

// One world of grants and what it leaves in a record.
struct Case {
    const char *name;
    std::string entry;  // the record on entry
    // function name, module; the group grants and user entries name
    // functions by their index in this list
    std::vector<std::pair<std::string, int>> functions;
    std::vector<std::pair<int, int>> group_grants;  // function, group
    std::vector<std::tuple<int, std::optional<std::string>, int>> user_entries;  // function, access, user
    std::string want;
};
// Makes gtest print a failing case by its name rather than as raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class AclCases : public Acl, public ::testing::WithParamInterface<Case> {};

// Builds the world in three steps: functions, then group grants, then user entries. ids maps an
// index in c.functions to its database id.
TEST_P(AclCases, Levels) {
    const Case &c = GetParam();
    std::vector<int> ids;
    for (const auto &[name, module] : c.functions) ids.push_back(function(name, module));
    for (const auto &[f, group] : c.group_grants) group_grant(ids[f], group);
    for (const auto &[f, access, user] : c.user_entries) user_entry(ids[f], access, user);
    acl a = record_of(c.entry);
    load(a);
    EXPECT_EQ(flags(a), c.want);
}

// Worked cases. In GroupGrantWithdrawnByTheUser, the group grants scp and sftp and the user sets
// scp to 'N', leaving only sftp (index 2) as 'Y'. In OnlyModulesOneAndTwelveCount, only the
// group's mosh grant (module 12) survives, giving 'Y' at index 3. Names must match exactly, so
// "View" and "scp " do nothing. A user's access value is copied raw: "" gives NUL, shown as '0',
// and "y" stays lowercase. NULL access leaves the flag as the group level or the entry set it.
INSTANTIATE_TEST_SUITE_P(
    Grants, AclCases,
    ::testing::Values(
        Case{"NothingGrantedKeepsTheEntryValues", "YNq0YNYNxNYN", {{"scp", 1}}, {}, {}, "YNq0YNYNxNYN"},
        Case{"GroupGrantWithdrawnByTheUser",
             "NNNNNNNNNNNN", {{"scp", 1}, {"sftp", 1}}, {{0, kGroup}, {1, kGroup}}, {{0, "N", kUser}},
             "NNYNNNNNNNNN"},
        Case{"UserGrantsWhatTheGroupLacks", "NNNNNNNNNNNN", {{"ssh_tunnel", 1}}, {}, {{0, "Y", kUser}},
             "NNNNNNNNNYNN"},
        Case{"UserCanWithdrawAFlagSetOnEntry", "YYYYYYYYYYYY", {{"bvsh", 12}}, {}, {{0, "N", kUser}},
             "NYYYYYYYYYYY"},
        Case{"OnlyModulesOneAndTwelveCount",
             "NNNNNNNNNNNN", {{"scp", 3}, {"mosh", 12}, {"view_ip", 0}, {"sftp", 3}},
             {{0, kGroup}, {1, kGroup}, {2, kGroup}}, {{3, "Y", kUser}}, "NNNYNNNNNNNN"},
        Case{"OtherGroupsAndUsersDoNotCount",
             "NNNNNNNNNNNN", {{"scp", 1}, {"mosh", 1}}, {{0, kGroup + 1}}, {{1, "Y", kUser + 1}}, "NNNNNNNNNNNN"},
        Case{"UnknownFunctionNamesChangeNothing",
             "NNNNNNNNNNNN", {{"shell", 1}, {"View", 1}, {"scp ", 1}}, {{0, kGroup}, {1, kGroup}, {2, kGroup}},
             {{0, "Y", kUser}}, "NNNNNNNNNNNN"},
        Case{"EmptyAccessStoresNul", "NNNNNNNNNNNN", {{"view_password", 1}}, {{0, kGroup}}, {{0, "", kUser}},
             "NNNNNN0NNNNN"},
        Case{"AccessIsTakenAsItIs", "NNNNNNNNNNNN", {{"allow_mexec", 1}}, {}, {{0, "y", kUser}}, "NNNNNNNNyNNN"},
        Case{"NullAccessKeepsTheFlag",
             "NNNNNNNNNNNQ", {{"supergroups", 1}, {"view_ip", 1}}, {{0, kGroup}}, {{0, std::nullopt, kUser}, {1, std::nullopt, kUser}},
             "NNNNNNNNNNYQ"}),
    [](const auto &info) { return std::string(info.param.name); });

// The group grants scp and view (view_serverdet). The user grants view_ip and withdraws scp
// through a second function row named scp in module 12. The names still match, so the user level
// overrides the group level and leaves only view_serverdet and view_ip set.
TEST_F(Acl, TracesBothStatementsAndBothLevels) {
    group_grant(function("scp"));
    group_grant(function("view"));
    user_entry(function("view_ip"), "Y");
    user_entry(function("scp", 12), "N");
    acl a = record_of("NNNNNNNNNNNN");
    std::string err = load(a);
    // The trace holds each query with the group id or user id it used, followed by the whole
    // record after that level. in_order checks that these pieces appear in this order.
    EXPECT_TRUE(bvtest::in_order(
        err,
        {"FUNCTION load_acl(*my_acl)",
         "load_acl(): Query: SELECT `acl_functions`.`name` AS `name` FROM `ac_acl_functions` AS `acl_functions` JOIN "
         "`ac_usergroup_func_acls` AS `usergroup_func_acls` ON `acl_functions`.`id` = `usergroup_func_acls`.`func_id` "
         "WHERE `acl_functions`.`module_id` IN ('1', '12') AND `acl_functions`.`name` IN ('bvsh', 'scp', 'sftp', "
         "'mosh', 'view', 'view_encrypted_fields','view_password', 'allow_mexec', 'view_privatekey_passphrase', "
         "'ssh_tunnel', 'supergroups', 'view_ip') AND `usergroup_func_acls`.`usergroup_id` = '7'",
         "ACL usergroup:", "bvsh = N", "scp = Y", "sftp = N", "mosh = N", "view_serverdet = Y",
         "view_encrypted_fields = N", "view_password = N", "view_privatekey_passphrase = N", "allow_mexec = N",
         "ssh_tunnel = N", "supergroups = N", "view_ip = N",
         "load_acl(): Query: SELECT `acl_functions`.`name` AS `name`, `user_func_acls`.`access` AS `access` FROM "
         "`ac_acl_functions` AS `acl_functions` JOIN `ac_user_func_acls` AS `user_func_acls` ON `acl_functions`.`id` "
         "= `user_func_acls`.`func_id` WHERE `acl_functions`.`module_id` IN ('1', '12') AND `acl_functions`.`name` "
         "IN ('bvsh', 'scp', 'sftp', 'mosh', 'view', 'view', 'view_encrypted_fields', 'view_password', "
         "'allow_mexec', 'view_privatekey_passphrase', 'ssh_tunnel', 'supergroups', 'view_ip') AND "
         "`user_func_acls`.`user_id` = '41'",
         "ACL user:", "bvsh = N", "scp = N", "sftp = N", "mosh = N", "view_serverdet = Y",
         "view_encrypted_fields = N", "view_password = N", "view_privatekey_passphrase = N", "allow_mexec = N",
         "ssh_tunnel = N", "supergroups = N", "view_ip = Y"}))
        << err;
    EXPECT_EQ(flags(a), "NNNNYNNNNNNY");
}

// load_acl ends the process on a database failure, so each failure runs in a child process. The
// child's exit status is 1, and the generic message goes to stdout without "returned" ever being
// printed.
TEST_F(Acl, FailuresEndTheProcess) {
    struct Failure {
        const char *what;
        const char *statement;  // the table to drop
        std::string err;
    } cases[] = {
        {"group table missing", "DROP TABLE `ac_usergroup_func_acls`",
         "Query failed (SELECT `acl_functions`.`name` AS `name` FROM `ac_acl_functions`"},
        {"user table missing", "DROP TABLE `ac_user_func_acls`",
         "Query failed (SELECT `acl_functions`.`name` AS `name`, `user_func_acls`.`access`"},
    };
    for (const auto &c : cases) {
        // Each case builds its own database, so dropping a table cannot affect db_ or the other
        // case.
        bvtest::TestDb db("ac_");
        db.fill_config(my_config);
        // Dropping the group table makes the first query fail. Dropping the user table lets the
        // group query succeed and makes the second query fail, which is why the expected texts
        // differ in their column lists.
        db.sql(c.statement);
        auto r = bvtest::run_child([] {
            acl a{};
            load_acl(&a);
            std::printf("returned\n");
        });
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.out.find("returned"), std::string::npos) << c.what;
        EXPECT_NE(r.out.find("An error occurred. Please contact administrator."), std::string::npos) << c.what;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << "\n" << r.err;
        // MySQL error 1146 is the error for a missing table, and its text names the database of
        // this case.
        EXPECT_NE(r.err.find("Error 1146: Table '" + db.name() + "."), std::string::npos) << c.what << "\n" << r.err;
    }

    // After the loop, my_config points at a socket path where the expected "Failed to connect"
    // message shows nothing answers. So load_acl fails while connecting, before any query.
    std::snprintf(my_config.db_socket, sizeof my_config.db_socket, "%s/none.sock", bvtest::db_servers().dir.c_str());
    auto r = bvtest::run_child([] {
        acl a{};
        load_acl(&a);
        std::printf("returned\n");
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("returned"), std::string::npos);
    EXPECT_NE(r.err.find("Failed to connect to database: Error: "), std::string::npos) << r.err;
}

}  // namespace
