// Authenticator-code reuse: the last accepted code is refused, a new one is
// recorded (hash compared with sha1sum) on both nodes.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "brivane/libbvs.h"
#include "support/clock.h"
#include "support/db.h"
#include "support/process.h"

namespace {

using bvtest::capture_stderr;
using bvtest::Result;

// Each test starts from two users, alice (id 1, gac_ts 11, gac_last 'x') and bob (id 2, gac_ts 22,
// gac_last NULL), in tables with the "ga_" prefix. TearDown passes -1 to set_clock so that a time
// one test sets is not left for the next.
class GacReuse : public ::testing::Test {
protected:
    bvtest::TestDb db_{"ga_"};
    // The same statement seeds the peer in the cluster tests, so both nodes start with identical
    // rows and can be compared whole.
    static constexpr const char *kUsers =
        "INSERT INTO `ga_users` (`id`, `username`, `gac_ts`, `gac_last`) VALUES (1, 'alice', 11, 'x'), "
        "(2, 'bob', 22, NULL)";

    void SetUp() override {
        // fill_config points the global my_config at this test database; tests that break
        // db_socket call it again to restore it.
        db_.fill_config(my_config);
        db_.sql(kUsers);
    }
    void TearDown() override { bvtest::set_clock(-1); }

    // All three columns of every user in id order, compared as a whole to show that nothing else
    // changed.
    bvtest::Rows state() const { return db_.rows("SELECT `id`, `gac_ts`, `gac_last` FROM `ga_users` ORDER BY `id`"); }
    std::string last(int id) const {
        // A NULL column comes back as an empty optional and is read as "(NULL)", so it still
        // compares as text.
        return db_.value("SELECT `gac_last` FROM `ga_users` WHERE `id`=" + std::to_string(id)).value_or("(NULL)");
    }
    std::string ts(int id) const {
        return db_.value("SELECT `gac_ts` FROM `ga_users` WHERE `id`=" + std::to_string(id)).value_or("(NULL)");
    }

    // One call as the login program makes it: the stored gac_last of the
    // user against the typed code.
    int check(const std::string &stored, const std::string &typed, int id, std::string *err = nullptr) {
        // rc starts at 99, so a call that never stored its result shows up as 99 rather than as
        // the 0 or -1 the tests expect.
        int rc = 99;
        // Only what the call writes to standard error is captured; the tests search these trace
        // lines.
        std::string e = capture_stderr([&] { rc = check_gac_reuse(stored.c_str(), typed.c_str(), id); });
        if (err) *err = e;
        return rc;
    }
};

// With nothing stored, the code is accepted. Its SHA-1 hex digest goes into gac_last and the
// clock's seconds into gac_ts, and only for user 2.
TEST_F(GacReuse, FirstCodeIsRecorded) {
    bvtest::set_clock(1712345678);
    std::string err;
    EXPECT_EQ(check("", "492039", 2, &err), 0);
    const std::string hash = bvtest::sha1sum("492039");
    EXPECT_EQ(last(2), hash);
    EXPECT_EQ(ts(2), "1712345678");
    EXPECT_EQ(last(1), "x");  // other users untouched
    // in_order requires these lines in this order. The code, the input and the hash are masked in
    // the argument lines, and the hash appears in plain text only inside the traced UPDATE.
    EXPECT_TRUE(bvtest::in_order(err, {"FUNCTION check_gac_reuse(gcode, gcode_input, user_id): ********, ********, 2",
                                       "gcode = ********", "gcode_input = ********", "gcode_hash = ********",
                                       "check_gac_reuse(): Query: UPDATE `ga_users` SET gac_ts = '1712345678', "
                                       "gac_last = '" + hash + "' WHERE id = '2'"}))
        << err;
}

// The typed code never reaches standard error; its hash only where the
// statement that stores it is traced.
TEST_F(GacReuse, NoCodeOnStandardError) {
    const std::string code = "837261945";
    const std::string hash = bvtest::sha1sum(code);
    std::string err1, err2;
    EXPECT_EQ(check("", code, 1, &err1), 0);
    // The second call gets the hash that the first one stored, so the same code is refused with
    // -1.
    EXPECT_EQ(check(hash, code, 1, &err2), -1);
    for (const std::string &err : {err1, err2}) {
        EXPECT_EQ(err.find(code), std::string::npos) << err;
        std::istringstream lines(err);
        for (std::string line; std::getline(lines, line);) {
            // Lines without the hash are skipped. A line that has it must be the traced local
            // UPDATE or one of the two traces of its replication.
            if (line.find(hash) == std::string::npos) continue;
            EXPECT_TRUE(line.rfind("check_gac_reuse(): Query: ", 0) == 0 ||
                        line.rfind("FUNCTION update_remote(query): ", 0) == 0 ||
                        line.rfind("update_remote(): Query: ", 0) == 0)
                << line;
        }
    }
    // The refused call writes nothing, so its trace may not show the hash at all.
    EXPECT_EQ(err2.find(hash), std::string::npos) << err2;
}

// The same code twice in a row: refused, and nothing is written (not even
// a connection is opened).
TEST_F(GacReuse, SameCodeTwiceIsRefusedWithoutTouchingTheDatabase) {
    ASSERT_EQ(check("", "111111", 1), 0);
    const std::string stored = last(1);
    // gac_ts is changed by hand, so any rewrite of the row, even with the same clock value, would
    // show in state().
    db_.sql("UPDATE `ga_users` SET `gac_ts` = 5 WHERE `id` = 1");
    bvtest::Rows before = state();
    // With the socket pointing nowhere, any attempt to connect would fail and leave
    // "connect_database" in the trace.
    std::strcpy(my_config.db_socket, "/nonexistent/mysqld.sock");
    std::string err;
    EXPECT_EQ(check(stored, "111111", 1, &err), -1);
    EXPECT_EQ(err.find("connect_database"), std::string::npos) << err;
    db_.fill_config(my_config);
    EXPECT_EQ(state(), before);
}

// Only the last accepted code counts: A, B, A all pass. The comparison is
// exact: the hash in upper case is not the same code.
TEST_F(GacReuse, OnlyTheLastCodeCounts) {
    // A, then B, then A again: each is compared only with the code accepted just before it, so all
    // three pass.
    const std::string a = "123456", b = "654321";
    EXPECT_EQ(check("", a, 2), 0);
    EXPECT_EQ(last(2), bvtest::sha1sum(a));
    EXPECT_EQ(check(last(2), b, 2), 0);
    EXPECT_EQ(last(2), bvtest::sha1sum(b));
    EXPECT_EQ(check(last(2), a, 2), 0);
    EXPECT_EQ(last(2), bvtest::sha1sum(a));
    std::string upper = last(2);
    // The hex digest in upper case differs from the stored lower-case text, so a is accepted again
    // and gac_ts is rewritten to 1800000000.
    for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    bvtest::set_clock(1800000000);
    EXPECT_EQ(check(upper, a, 2), 0);
    EXPECT_EQ(ts(2), "1800000000");
}

// Seconds past 2038 are written in full, not wrapped to a negative 32-bit
// number.
TEST_F(GacReuse, TimePast2038) {
    // 2147483648 + 100 = 2147483748, which is beyond the largest signed 32-bit value; gac_ts must
    // hold exactly that text.
    bvtest::set_clock(2147483648LL + 100);
    EXPECT_EQ(check("", "999999", 1), 0);
    EXPECT_EQ(ts(1), "2147483748");
}

TEST_F(GacReuse, RecordedOnThePeerWithTheSameLiterals) {
    // The peer gets the same schema and users, and the cluster setting points at its port, so the
    // update is sent to it as well as applied locally.
    db_.mirror_on(bvtest::peer_server());
    db_.sql_on(bvtest::peer_server(), kUsers);
    db_.cluster(bvtest::peer_server().port);
    std::string err;
    EXPECT_EQ(check("", "246810", 1, &err), 0);
    // The whole table on the peer equals the main one, so the peer received the same timestamp and
    // hash literals.
    EXPECT_EQ(db_.rows_on(bvtest::peer_server(), "SELECT `id`, `gac_ts`, `gac_last` FROM `ga_users` ORDER BY `id`"),
              state());
    EXPECT_EQ(last(1), bvtest::sha1sum("246810"));
    EXPECT_TRUE(db_.queue().empty());
    EXPECT_NE(err.find("FUNCTION update_remote(query): UPDATE `ga_users` SET gac_ts = '"), std::string::npos) << err;
}

TEST_F(GacReuse, QueuedWhenThePeerIsDown) {
    bvtest::OwnServer down;
    // The server is stopped before use, so the cluster port has nothing listening and replication
    // can only fail.
    down.stop();
    db_.cluster(down.port());
    std::string err;
    EXPECT_EQ(check("", "135790", 1, &err), 0);
    const std::string tag = "check_gac_reuse(): Query: ";
    // The local statement is cut out of its trace line, up to the newline, and the queue must hold
    // exactly that statement once.
    auto p = err.find(tag);
    ASSERT_NE(p, std::string::npos) << err;
    p += tag.size();
    EXPECT_EQ(db_.queue(), std::vector<std::string>{err.substr(p, err.find('\n', p) - p)});
    // A queued change also sets local_changes to 'Y' in the settings table.
    EXPECT_EQ(db_.value("SELECT `value` FROM `ga_settings` WHERE `name`='local_changes'"), "Y");
}

TEST_F(GacReuse, DatabaseDownEndsTheProcess) {
    std::strcpy(my_config.db_socket, "/nonexistent/mysqld.sock");
    // run_child is needed because a lost database connection ends the process: exit status 1, an
    // error on standard error, and the user message on standard output.
    Result r = bvtest::run_child([] { check_gac_reuse("", "112233", 1); });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Failed to connect to database: Error: "), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("An error occurred. Please contact administrator."), std::string::npos) << r.out;
}

TEST_F(GacReuse, FailedUpdateEndsTheProcessAndIsNotReplayed) {
    db_.mirror_on(bvtest::peer_server());
    db_.sql_on(bvtest::peer_server(), kUsers);
    db_.cluster(bvtest::peer_server().port);
    // The table is dropped on the main server only. The local UPDATE then fails with error 1146
    // and the process ends before update_remote, so nothing is queued and the peer keeps exactly
    // the kUsers rows.
    db_.sql("DROP TABLE `ga_users`");
    Result r = bvtest::run_child([] { check_gac_reuse("", "445566", 1); });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Query failed (UPDATE `ga_users` SET gac_ts = '"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("): Error 1146: "), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("An error occurred. Please contact administrator."), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("FUNCTION update_remote("), std::string::npos) << r.err;
    EXPECT_TRUE(db_.queue().empty());
    EXPECT_EQ(db_.rows_on(bvtest::peer_server(), "SELECT `id`, `gac_ts`, `gac_last` FROM `ga_users` ORDER BY `id`"),
              (bvtest::Rows{{"1", "11", "x"}, {"2", "22", std::nullopt}}));
}

}  // namespace
