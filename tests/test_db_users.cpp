// Account state in the users table: the gate, the writers, their
// replication to the cluster peer (or its queue), and their failures.
#include <gtest/gtest.h>

#include <time.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "brivane/libbvl.h"
#include "support/clock.h"
#include "support/db.h"
#include "support/process.h"

namespace {

using bvtest::Result;
using bvtest::Row;
using bvtest::run_child;

// Printed first on standard output when user_check refuses an account.
const char *const kSuspended = "\r\nAccount suspended. Contact administrator. [E3]\r\n";
// Looked for anywhere in standard output, without line endings, when an operation fails.
const char *const kGeneral = "An error occurred. Please contact administrator.";

// The statement an operation traced with "<op>(): Query: ".
std::string traced(const std::string &err, const std::string &op) {
    // The traced statement runs from just after the tag to the next newline, e.g. "user_check():
    // Query: SELECT ..." gives "SELECT ...". With no tag the result is empty.
    std::string tag = op + "(): Query: ";
    auto p = err.find(tag);
    if (p == std::string::npos) return {};
    p += tag.size();
    // When no newline follows, find gives npos and substr takes the rest of the text.
    return err.substr(p, err.find('\n', p) - p);
}

// Seconds since the epoch, used as a reference for last_activity within a 60-second margin.
std::string now_text() { return std::to_string(static_cast<long long>(::time(nullptr))); }

// Every test starts with three users of status 1 in its own us_ tables.
class Users : public ::testing::Test {
protected:
    bvtest::TestDb db_{"us_"};
    static constexpr const char *kUsers =
        "INSERT INTO `us_users` (`id`, `username`, `status`) VALUES (1, 'alice', 1), (2, 'bob', 1), (3, 'carol', 1)";

    void SetUp() override {
        // Fills the library's global my_config, which the child processes inherit, so the library
        // under test reaches this test's database.
        db_.fill_config(my_config);
        db_.sql(kUsers);
    }

    // The cluster peer holds the same users, and the link is up.
    void peer_up() {
        // The peer gets the same table and rows, and the main database is told the peer's port, so
        // writes replicate.
        db_.mirror_on(bvtest::peer_server());
        db_.sql_on(bvtest::peer_server(), kUsers);
        db_.cluster(bvtest::peer_server().port);
    }

    bvtest::Rows all_users() const { return db_.rows("SELECT * FROM `us_users` ORDER BY `id`"); }
    bvtest::Rows all_users_on(const bvtest::Server &s) const {
        return db_.rows_on(s, "SELECT * FROM `us_users` ORDER BY `id`");
    }
    // at(0) throws when no row has this id.
    Row user(int id) const { return db_.rows("SELECT * FROM `us_users` WHERE `id`=" + std::to_string(id)).at(0); }
    std::string col(int id, const std::string &c) const {
        // A missing value reads as "(NULL)", so an empty string and NULL can be told apart.
        return db_.value("SELECT `" + c + "` FROM `us_users` WHERE `id`=" + std::to_string(id)).value_or("(NULL)");
    }
};

// ---- user_check ----

struct CheckCase {
    const char *name;
    // Run on the main node before the check, e.g. to set status 2 or delete the row.
    const char *setup;  // statement on us_users, or null
    int id;
    bool active;
};
void PrintTo(const CheckCase &c, std::ostream *os) { *os << c.name; }

class UserCheck : public Users, public ::testing::WithParamInterface<CheckCase> {};

// user_check returns only for status 1; any other status, NULL, or a missing row ends the process
// with status 1 before "returned" is printed.
TEST_P(UserCheck, OnlyStatusOneReturns) {
    const CheckCase &c = GetParam();
    if (c.setup) db_.sql(c.setup);
    USER u{};
    u.id = c.id;
    Result r = run_child([&] {
        user_check(&u);
        std::printf("returned");
    });
    EXPECT_NE(r.err.find("FUNCTION user_check(user): " + std::to_string(c.id) + "\n"), std::string::npos) << r.err;
    // The id is sent as a quoted string literal, '2' and not 2.
    EXPECT_NE(r.err.find("user_check(): Query: SELECT `status` FROM `us_users` WHERE `id`='" + std::to_string(c.id) +
                         "'\n"),
              std::string::npos)
        << r.err;
    if (c.active) {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "returned");
    } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out.find("returned"), std::string::npos);
        EXPECT_EQ(r.out.find(kSuspended), 0u) << r.out;
    }
}

// Status 2, 0, NULL and -1 are refused like a missing or deleted row; only status 1 passes.
INSTANTIATE_TEST_SUITE_P(
    Status, UserCheck,
    ::testing::Values(CheckCase{"One", nullptr, 2, true},
                      CheckCase{"Two", "UPDATE `us_users` SET `status`=2 WHERE `id`=2", 2, false},
                      CheckCase{"Zero", "UPDATE `us_users` SET `status`=0 WHERE `id`=2", 2, false},
                      CheckCase{"Null", "UPDATE `us_users` SET `status`=NULL WHERE `id`=2", 2, false},
                      CheckCase{"MinusOne", "UPDATE `us_users` SET `status`=-1 WHERE `id`=2", 2, false},
                      CheckCase{"NoRow", nullptr, 99, false},
                      CheckCase{"DeletedUser", "DELETE FROM `us_users` WHERE `id`=2", 2, false}),
    [](const ::testing::TestParamInfo<CheckCase> &i) { return std::string(i.param.name); });

// ---- the writers, replicated ----

// Text a caller may pass: quotes, backslashes, a NUL-free multibyte mix.
const std::string kHostile = "it's \"bad\" \\ n\\' O'Brien; -- Zoë 名前 🙂";
// Each quote gains a backslash and each backslash is doubled; for example n\' becomes n\\\' and
// O'Brien becomes O\'Brien, while the multibyte text stays unchanged.
const std::string kHostileEscaped = "it\\'s \\\"bad\\\" \\\\ n\\\\\\' O\\'Brien; -- Zoë 名前 🙂";

// call runs in a child; check inspects user 2's row on the main node afterwards.
struct Writer {
    const char *name;
    const char *op;
    std::function<void()> call;
    // The main node's row of user 2 as it must be after the call, and the
    // statement that must have run, given that row.
    std::function<void(const Users &, const Row &)> check;
    // Built from the row after the call because the time values are only known once the writer has
    // run.
    std::function<std::string(const Row &)> statement;
};
void PrintTo(const Writer &w, std::ostream *os) { *os << w.name; }

// Columns of SELECT *: id username email usergroup_id ldap_id ssh_user_id
// commandgroup_id status suspend_reason priv last_login_at last_login_from
// last_login_type last_activity gac_ts gac_last
enum Col { kStatus = 7, kReason = 8, kPriv = 9, kLoginAt = 10, kLoginFrom = 11, kLoginType = 12, kActivity = 13 };

// A NULL column reads as "(NULL)"; at throws if the row has fewer columns.
std::string v(const Row &r, int c) { return r.at(static_cast<size_t>(c)).value_or("(NULL)"); }

const Writer kWriters[] = {
    {"SuspendUser", "suspend_user",
     [] {
         USER u{};
         u.id = 2;
         u.status = 1;
         // A status already set in the USER struct does not change what is written: the row ends
         // with status 0.
         suspend_user(&u, kHostile.c_str());
     },
     [](const Users &, const Row &r) {
         EXPECT_EQ(v(r, kStatus), "0");
         EXPECT_EQ(v(r, kReason), kHostile);
     },
     [](const Row &) {
         return "UPDATE `us_users` SET `status`='0', `suspend_reason`='" + kHostileEscaped + "' WHERE `id`='2'";
     }},
    {"UpdateSct", "update_sct", [] { update_sct(-42, 2); },
     [](const Users &, const Row &r) { EXPECT_EQ(v(r, kPriv), "-42"); },
     [](const Row &) { return std::string("UPDATE `us_users` SET `priv`='-42' WHERE `id`='2'"); }},
    {"UpdateLastLogin", "update_last_login", [] { update_last_login("2001:db8::7'", 2); },
     [](const Users &, const Row &r) {
         EXPECT_EQ(v(r, kLoginFrom), "2001:db8::7'");
         EXPECT_EQ(v(r, kLoginType), "s");
         // 19 characters fits a date and time as written in LastLoginAtAFixedInstant, "2024-03-07
         // 09:05:03".
         EXPECT_EQ(v(r, kLoginAt).size(), 19u);
         EXPECT_NEAR(std::stoll(v(r, kActivity)), std::stoll(now_text()), 60);
     },
     [](const Row &r) {
         // The expected text must match exactly, including the mix of backquoted and bare column
         // names and the single quote escaped as \'.
         return "UPDATE `us_users` SET `last_login_at`='" + v(r, kLoginAt) +
                "', `last_login_from`='2001:db8::7\\'', last_login_type='s', last_activity='" + v(r, kActivity) +
                "' WHERE `id`='2'";
     }},
    {"UpdateLastActivity", "update_last_activity", [] { update_last_activity(2); },
     [](const Users &, const Row &r) { EXPECT_NEAR(std::stoll(v(r, kActivity)), std::stoll(now_text()), 60); },
     [](const Row &r) {
         return "UPDATE `us_users` SET last_activity='" + v(r, kActivity) + "' WHERE `id`='2'";
     }},
};

// down_ is started once and stopped at once, so its port is known and refuses every connection for
// the whole suite.
class Writers : public Users, public ::testing::WithParamInterface<Writer> {
protected:
    // A peer of these tests' own, stopped: nothing answers on its port.
    static std::unique_ptr<bvtest::OwnServer> down_;
    static void SetUpTestSuite() {
        down_ = std::make_unique<bvtest::OwnServer>();
        down_->stop();
    }
    static void TearDownTestSuite() { down_.reset(); }

    // Runs the writer in a child; checks the row of user 2 on the main node,
    // that users 1 and 3 are untouched, and the statement traced.
    std::string run_writer(std::string *stmt) {
        const Writer &w = GetParam();
        bvtest::Rows before = all_users();
        Result r = run_child(w.call);
        EXPECT_EQ(r.status, 0) << r.err;
        bvtest::Rows after = all_users();
        EXPECT_EQ(after.at(0), before.at(0));
        EXPECT_EQ(after.at(2), before.at(2));
        Row row = user(2);
        w.check(*this, row);
        *stmt = traced(r.err, w.op);
        EXPECT_EQ(*stmt, w.statement(row)) << r.err;
        return r.err;
    }
};
std::unique_ptr<bvtest::OwnServer> Writers::down_;

// Equal rows on both nodes, time columns included, mean the peer ran the same statement text
// instead of computing its own times.
TEST_P(Writers, RunOnThePeerWithTheSameLiterals) {
    peer_up();
    std::string stmt;
    std::string err = run_writer(&stmt);
    // Byte for byte the same rows on both nodes, time literals included.
    EXPECT_EQ(all_users_on(bvtest::peer_server()), all_users());
    EXPECT_TRUE(db_.queue().empty());
    // update_remote must be traced with exactly the statement the writer ran.
    EXPECT_NE(err.find("FUNCTION update_remote(query): " + stmt + "\n"), std::string::npos) << err;
}

// With the peer unreachable the writer still succeeds; the queue then holds exactly its statement
// and local_changes is set to Y.
TEST_P(Writers, QueuedWhenThePeerIsDown) {
    db_.cluster(down_->port());
    std::string stmt;
    run_writer(&stmt);
    EXPECT_EQ(db_.queue(), std::vector<std::string>{stmt});
    EXPECT_EQ(db_.value("SELECT `value` FROM `us_settings` WHERE `name`='local_changes'"), "Y");
}

INSTANTIATE_TEST_SUITE_P(AccountState, Writers, ::testing::ValuesIn(kWriters),
                         [](const ::testing::TestParamInfo<Writer> &i) { return std::string(i.param.name); });

// A null reason is traced as (null) and stored as an empty suspend_reason. The four entry traces
// must appear in the order of the calls.
TEST_F(Users, EntryTraces) {
    USER u{};
    u.id = 3;
    Result r = run_child([&] {
        suspend_user(&u, nullptr);
        update_sct(7, 3);
        update_last_login("192.0.2.1", 3);
        update_last_activity(3);
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(bvtest::in_order(r.err, {"FUNCTION suspend_user(user, msg): 3, (null)",
                                         "FUNCTION update_sct(sct, user_id): 7, 3",
                                         "FUNCTION update_last_login(remote_ip, user_id): 192.0.2.1, 3",
                                         "FUNCTION update_last_activity(user_id): 3"}))
        << r.err;
    EXPECT_EQ(col(3, "status"), "0");
    EXPECT_EQ(col(3, "suspend_reason"), "");
}

// The login time is the local time of the same instant whose seconds go
// into last_activity; the seconds do not depend on the time zone.
TEST_F(Users, LastLoginAtAFixedInstant) {
    // 2024-03-07 09:05:03 at UTC+05:30, counted by date(1).
    const std::string epoch = bvtest::sh("date -u -d '2024-03-07 03:35:03' +%s");
    const long long t = std::stoll(epoch);
    Result r = run_child([&] {
        ::setenv("TZ", "XST-5:30", 1);
        // The fixed clock makes last_activity exactly t and last_login_at exactly its local-time
        // text.
        bvtest::set_clock(t);
        update_last_login("198.51.100.20", 1);
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(col(1, "last_login_at"), "2024-03-07 09:05:03");
    EXPECT_EQ(col(1, "last_login_type"), "s");
    EXPECT_EQ(col(1, "last_activity"), std::to_string(t));
    EXPECT_EQ(col(1, "last_login_from"), "198.51.100.20");
}

// Seconds past 2038 are written in full.
TEST_F(Users, LastActivityPast2038) {
    Result r = run_child([] {
        // 2147483648 + 5 is one past the 32-bit signed limit plus 4, so a value cut to 32 bits
        // would differ from 2147483653.
        bvtest::set_clock(2147483648LL + 5);
        update_last_activity(1);
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(col(1, "last_activity"), "2147483653");
}

// ---- failures: the process ends, nothing is replicated ----

struct Failing {
    const char *name;
    const char *op;
    std::function<void()> call;
};
void PrintTo(const Failing &f, std::ostream *os) { *os << f.name; }

// Every operation works on user 1; each case is run against a missing server and against a missing
// table.
const Failing kFailing[] = {
    {"UserCheck", "user_check",
     [] {
         USER u{};
         u.id = 1;
         user_check(&u);
     }},
    {"SuspendUser", "suspend_user",
     [] {
         USER u{};
         u.id = 1;
         suspend_user(&u, "reason");
     }},
    {"UpdateSct", "update_sct", [] { update_sct(5, 1); }},
    {"UpdateLastLogin", "update_last_login", [] { update_last_login("192.0.2.1", 1); }},
    {"UpdateLastActivity", "update_last_activity", [] { update_last_activity(1); }},
};

class Failures : public Users, public ::testing::WithParamInterface<Failing> {};

TEST_P(Failures, DatabaseDown) {
    // Written in the parent before the fork, so the child inherits the socket path that has no
    // server.
    std::strcpy(my_config.db_socket, "/nonexistent/mysqld.sock");
    Result r = run_child(GetParam().call);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Failed to connect to database: Error: "), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(kGeneral), std::string::npos) << r.out;
    // A failed connection must end the process before any replication is attempted.
    EXPECT_EQ(r.err.find("FUNCTION update_remote("), std::string::npos) << r.err;
}

// The table is dropped after peer_up, so the main node fails with 1146, the server's missing-table
// error, while the peer keeps its rows.
TEST_P(Failures, StatementFailsAndIsNotReplicated) {
    peer_up();
    db_.sql("DROP TABLE `us_users`");
    bvtest::Rows peer_before = all_users_on(bvtest::peer_server());
    Result r = run_child(GetParam().call);
    EXPECT_EQ(r.status, 1);
    std::string stmt = traced(r.err, GetParam().op);
    // The statement is traced before it runs, so the trace exists even though it failed.
    ASSERT_FALSE(stmt.empty()) << r.err;
    EXPECT_NE(r.err.find("Query failed (" + stmt + "): Error 1146: "), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(kGeneral), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("FUNCTION update_remote("), std::string::npos) << r.err;
    EXPECT_EQ(all_users_on(bvtest::peer_server()), peer_before);
    // A failed statement must reach neither the peer nor the queue.
    EXPECT_TRUE(db_.queue().empty());
}

INSTANTIATE_TEST_SUITE_P(AccountState, Failures, ::testing::ValuesIn(kFailing),
                         [](const ::testing::TestParamInfo<Failing> &i) { return std::string(i.param.name); });

// A caller text long enough to push the WHERE clause out of the statement
// buffer: refused whole, so no account changes (a cut statement without its
// WHERE clause would change every account).
struct PushOut {
    const char *name;
    std::function<void(const std::string &)> call;
};
void PrintTo(const PushOut &p, std::ostream *os) { *os << p.name; }

// Each case passes an oversized caller text to a writer of user 2; both writers must refuse before
// sending anything.
class WherePushedOut : public Users, public ::testing::WithParamInterface<PushOut> {};

TEST_P(WherePushedOut, RefusedAndNothingChanges) {
    peer_up();
    bvtest::Rows before = all_users();
    // Long enough for the WHERE clause to fall beyond the buffer even
    // without escaping; quotes make it longer still.
    const std::string text = std::string(QUERY_LEN - 60, 'x') + "''''";
    Result r = run_child([&] { GetParam().call(text); });
    EXPECT_EQ(r.status, 1);
    // Only the start of standard error is shown on failure, as it can hold the long text.
    EXPECT_NE(r.err.find("(): Statement too long ("), std::string::npos) << r.err.substr(0, 2000);
    // No statement was traced, so nothing was sent to the main node, and both nodes and the queue
    // are checked unchanged.
    EXPECT_EQ(r.err.find("(): Query: "), std::string::npos);
    EXPECT_EQ(all_users(), before);
    EXPECT_EQ(all_users_on(bvtest::peer_server()), before);
    EXPECT_TRUE(db_.queue().empty());
}

INSTANTIATE_TEST_SUITE_P(
    AccountState, WherePushedOut,
    ::testing::Values(PushOut{"SuspendUser",
                              [](const std::string &t) {
                                  USER u{};
                                  u.id = 2;
                                  suspend_user(&u, t.c_str());
                              }},
                      PushOut{"UpdateLastLogin", [](const std::string &t) { update_last_login(t.c_str(), 2); }}),
    [](const ::testing::TestParamInfo<PushOut> &i) { return std::string(i.param.name); });

}  // namespace
