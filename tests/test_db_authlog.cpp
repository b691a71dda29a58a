// The authentication log: which parts are written, the expiry of a
// successful login, hostile caller text, replication and failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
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

using bvtest::capture_stderr;
using bvtest::Result;
using bvtest::Row;
using bvtest::Rows;

// The optional arguments of one call; null and 0 leave a column out.
struct Args {
    uid_t uid = 0;
    const char *username = nullptr;
    int user_id = 0;
    int usergroup_id = 0;
    const char *email = nullptr;
    const char *type = nullptr;
    const char *status = nullptr;
    const char *reason = nullptr;
    const char *mode = nullptr;
    const char *client_addr = nullptr;
    const char *server_addr = nullptr;
    const char *node = nullptr;
    const char *nodestate = nullptr;
    // Passed last to log_auth. The Replay cases show that only 1 keeps a written row off the peer,
    // while 0 and 2 both replicate.
    unsigned skip = 0;
};

// Passes the fields in the order log_auth takes them, so a default Args is a call with every
// pointer null and every number zero.
void call(const Args &a) {
    log_auth(a.uid, a.username, a.user_id, a.usergroup_id, a.email, a.type, a.status, a.reason, a.mode,
             a.client_addr, a.server_addr, a.node, a.nodestate, a.skip);
}

// Columns as SELECT * gives them.
enum Col {
    // Indexes into a Row follow the table's column order. kColumns (17) is the column count and
    // the end bound of the loops that check the optional columns from kUid on.
    kId, kInterface, kCreated, kUid, kUsername, kUserId, kUsergroupId, kEmail, kType, kStatus, kExpiry, kReason,
    kMode, kClientAddr, kServerAddr, kNode, kNodestate, kColumns
};

// Returns the statement log_auth traced, from just after the first Query tag to the end of that
// line, or empty when no statement was traced. With no newline after the tag, find gives npos and
// substr runs to the end of the text. A line "log_auth(): Query: INSERT x" followed by more lines
// gives "INSERT x".
std::string traced(const std::string &err) {
    const std::string tag = "log_auth(): Query: ";
    auto p = err.find(tag);
    if (p == std::string::npos) return {};
    p += tag.size();
    return err.substr(p, err.find('\n', p) - p);
}

// Counts occurrences, overlapping ones included, because each new search starts one byte after the
// last hit. So "aa" occurs twice in "aaa".
size_t count(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

// Each test gets its own tables under the al_ prefix. SetUp points the global my_config at them
// and zeroes my_settings, so the activity timeout is 0 and no expiry is written unless a test sets
// one.
class AuthLog : public ::testing::Test {
protected:
    bvtest::TestDb db_{"al_"};

    void SetUp() override {
        db_.fill_config(my_config);
        std::memset(&my_settings, 0, sizeof my_settings);
    }

    // Ordered by id, so rows[0] is the oldest row and an earlier snapshot must equal the front of
    // a later one.
    Rows all() const { return db_.rows("SELECT * FROM `al_authlogs` ORDER BY `id`"); }
    Rows all_on(const bvtest::Server &s) const { return db_.rows_on(s, "SELECT * FROM `al_authlogs` ORDER BY `id`"); }
    // What must agree between the nodes: everything but the row id and the
    // time the database itself puts into created.
    static Rows replicated_part(Rows rows) {
        // Clears both columns in each row, so two tables compare equal on the values the statement
        // itself carried.
        for (Row &r : rows) r[kId] = r[kCreated] = std::nullopt;
        return rows;
    }
};

TEST_F(AuthLog, NothingGivenWritesOnlyInterfaceAndCreated) {
    // The trace line is matched byte for byte, including the 0 and the two (null) values printed
    // for absent arguments.
    std::string err = capture_stderr([] { call({}); });
    EXPECT_NE(err.find("FUNCTION log_auth(username, type, status): 0, (null), (null)\n"), std::string::npos) << err;
    // No optional part is appended, only the two fixed assignments every statement starts with.
    EXPECT_EQ(traced(err), "INSERT INTO `al_authlogs` SET `interface` = 'BVSH', `created` = NOW()");
    Rows rows = all();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][kInterface], "BVSH");
    EXPECT_TRUE(rows[0][kCreated].has_value());
    // Every column after created must be NULL. The index c is streamed so that a failure names the
    // column.
    for (int c = kUid; c < kColumns; ++c) EXPECT_FALSE(rows[0][static_cast<size_t>(c)].has_value()) << c;
}

// Every part, each with text that would shift or inject columns if it were
// not escaped, and distinct per column so that a shift shows.
TEST_F(AuthLog, EveryPartInItsOrderStoredLiterally) {
    Args a;
    // Larger than INT_MAX, so the trace and the stored value must both show it as an unsigned
    // number, not a negative one.
    a.uid = 4000000000u;
    a.username = "o'neil\\\"";
    a.user_id = -1;
    a.usergroup_id = 7;
    a.email = "e'\"@x.test\\";
    a.type = "login'";
    a.status = "failure\\";
    // If its quotes were not escaped, this text would close the reason string and set uid and
    // reason a second time.
    a.reason = "r', `uid` = 5, `reason` = 'x";
    a.mode = "m\\'";
    a.client_addr = "2001:db8::1'";
    a.server_addr = "192.0.2.1\"";
    a.node = "node 'a' 名前";
    a.nodestate = "prim\\ary'";
    std::string err = capture_stderr([&] { call(a); });
    EXPECT_NE(err.find("FUNCTION log_auth(username, type, status): 4000000000, login', failure\\\n"),
              std::string::npos)
        << err;
    // The expected parts, in Args order. Each single quote, double quote and backslash gains a
    // backslash before it, so the username gains three. No expiry part appears because the timeout
    // is 0.
    const std::vector<std::string> parts = {
        ", `uid` = 4000000000",
        ", `username` = 'o\\'neil\\\\\\\"'",
        ", `user_id` = -1",
        ", `usergroup_id` = 7",
        ", `email` = 'e\\'\\\"@x.test\\\\'",
        ", `type` = 'login\\''",
        ", `status` = 'failure\\\\'",
        ", `reason` = 'r\\', `uid` = 5, `reason` = \\'x'",
        ", `mode` = 'm\\\\\\''",
        ", `client_addr` = '2001:db8::1\\''",
        ", `server_addr` = '192.0.2.1\\\"'",
        ", `node` = 'node \\'a\\' 名前'",
        ", `nodestate` = 'prim\\\\ary\\''",
    };
    // The statement is the fixed start followed by every part, with nothing in between.
    std::string expected = "INSERT INTO `al_authlogs` SET `interface` = 'BVSH', `created` = NOW()";
    for (const std::string &p : parts) expected += p;
    EXPECT_EQ(traced(err), expected);
    // each part traced on its own line, in order, before the statement
    std::vector<std::string> lines(parts.begin(), parts.end());
    // The Query line must come after the last part line.
    lines.push_back("log_auth(): Query: ");
    EXPECT_TRUE(bvtest::in_order(err, lines)) << err;

    // Reading the row back shows that the database undid the escaping: every text comes back
    // exactly as passed.
    Rows rows = all();
    ASSERT_EQ(rows.size(), 1u);
    const Row &r = rows[0];
    EXPECT_EQ(r[kInterface], "BVSH");
    EXPECT_EQ(r[kUid], "4000000000");
    EXPECT_EQ(r[kUsername], a.username);
    EXPECT_EQ(r[kUserId], "-1");
    EXPECT_EQ(r[kUsergroupId], "7");
    EXPECT_EQ(r[kEmail], a.email);
    EXPECT_EQ(r[kType], a.type);
    EXPECT_EQ(r[kStatus], a.status);
    // No expiry, because the status is not a success and the timeout is 0.
    EXPECT_FALSE(r[kExpiry].has_value());
    EXPECT_EQ(r[kReason], a.reason);
    EXPECT_EQ(r[kMode], a.mode);
    EXPECT_EQ(r[kClientAddr], a.client_addr);
    EXPECT_EQ(r[kServerAddr], a.server_addr);
    EXPECT_EQ(r[kNode], a.node);
    EXPECT_EQ(r[kNodestate], a.nodestate);
}

// ---- expiry ----

struct ExpiryCase {
    const char *name;
    const char *status;
    const char *type;
    int timeout;
    const char *expiry;  // null: no expiry
};
// Makes gtest name a case by its name instead of dumping the struct's bytes.
void PrintTo(const ExpiryCase &c, std::ostream *os) { *os << c.name; }

class Expiry : public AuthLog, public ::testing::WithParamInterface<ExpiryCase> {
protected:
    // Fixes the zone before the test body, so the expected local-time expiry strings do not depend
    // on the host's zone. tzset makes the new TZ take effect.
    void SetUp() override {
        AuthLog::SetUp();
        ::setenv("TZ", "XST-5:30", 1);  // UTC+05:30, no daylight saving
        ::tzset();
    }
    // Undoes the fixed clock and the zone so later tests are not affected, even when the body
    // stopped early.
    void TearDown() override {
        bvtest::set_clock(-1);
        ::unsetenv("TZ");
        ::tzset();
    }
};

TEST_P(Expiry, OnlyASuccessfulLoginWithATimeout) {
    const ExpiryCase &c = GetParam();
    // 2024-03-07 09:05:03 local time, counted by date(1)
    const long long t = std::stoll(bvtest::sh("date -u -d '2024-03-07 03:35:03' +%s"));
    // The expiry is the fixed time plus this many seconds, in local time: 09:05:03 plus 600 is
    // 09:15:03.
    my_settings.shell_activity_timeout = c.timeout;
    Args a;
    a.status = c.status;
    a.type = c.type;
    a.reason = "r";
    // set_clock fixes the time log_auth reads. The -1 right after the call undoes it.
    bvtest::set_clock(t);
    std::string err = capture_stderr([&] { call(a); });
    bvtest::set_clock(-1);
    Rows rows = all();
    ASSERT_EQ(rows.size(), 1u) << err;
    if (c.expiry) {
        EXPECT_EQ(rows[0][kExpiry], c.expiry);
        // right after the status part, and traced as a part of its own
        const std::string part = std::string(", `expiry` = '") + c.expiry + "'";
        // The expiry part must sit between the status and reason parts of the one statement.
        EXPECT_NE(traced(err).find(std::string(", `status` = '") + c.status + "'" + part + ", `reason` = 'r'"),
                  std::string::npos)
            << err;
        // The part also appears as a line of its own in the trace.
        EXPECT_NE(err.find("\n" + part + "\n"), std::string::npos);
    } else {
        // With no expiry, neither the row nor the statement names the column.
        EXPECT_FALSE(rows[0][kExpiry].has_value());
        EXPECT_EQ(traced(err).find("`expiry`"), std::string::npos);
    }
}

// The cases accept the statuses success, successful and succeeded and the types login and
// login-ssh. Success, succ, failure, Login, logout, a missing type and a timeout of 0 or below all
// give no expiry. For the 400-day case, 365 days reach 2025-03-07 and the other 35 reach
// 2025-04-11.
INSTANTIATE_TEST_SUITE_P(
    AuthLog, Expiry,
    ::testing::Values(ExpiryCase{"SuccessLogin", "success", "login", 600, "2024-03-07 09:15:03"},
                      ExpiryCase{"Successful", "successful", "login", 600, "2024-03-07 09:15:03"},
                      ExpiryCase{"SucceededLoginWithSuffix", "succeeded", "login-ssh", 600, "2024-03-07 09:15:03"},
                      ExpiryCase{"OneSecond", "success", "login", 1, "2024-03-07 09:05:04"},
                      ExpiryCase{"OverAYearAndALeapDay", "success", "login", 400 * 86400, "2025-04-11 09:05:03"},
                      ExpiryCase{"CapitalisedStatus", "Success", "login", 600, nullptr},
                      ExpiryCase{"ShortStatus", "succ", "login", 600, nullptr},
                      ExpiryCase{"Logout", "success", "logout", 600, nullptr},
                      ExpiryCase{"CapitalisedType", "success", "Login", 600, nullptr},
                      ExpiryCase{"NoType", "success", nullptr, 600, nullptr},
                      ExpiryCase{"TimeoutZero", "success", "login", 0, nullptr},
                      ExpiryCase{"TimeoutNegative", "success", "login", -600, nullptr},
                      ExpiryCase{"Failure", "failure", "login", 600, nullptr}),
    [](const ::testing::TestParamInfo<ExpiryCase> &i) { return std::string(i.param.name); });

// ---- hostile text in every text argument ----

struct TextArg {
    // A text argument: the column it fills, the Args member to set through a pointer to member,
    // its index in a Row, and its width.
    const char *column;
    const char *Args::*field;
    Col col;
    size_t width;  // the column's width in characters (schema)
};
// One entry for each pointer member of Args, so the hostile test covers every text column.
const TextArg kTextArgs[] = {
    {"username", &Args::username, kUsername, 255}, {"email", &Args::email, kEmail, 255},
    {"type", &Args::type, kType, 64},              {"status", &Args::status, kStatus, 64},
    {"reason", &Args::reason, kReason, 1024},      {"mode", &Args::mode, kMode, 64},
    {"client_addr", &Args::client_addr, kClientAddr, 64},
    {"server_addr", &Args::server_addr, kServerAddr, 64},
    {"node", &Args::node, kNode, 100},             {"nodestate", &Args::nodestate, kNodestate, 16},
};

// Characters a multibyte text counts as (the column widths count those).
size_t chars(const std::string &s) {
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a multibyte character
    // counts once. Zoë is 4 bytes but 3 characters.
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}
// Its length once escaped for the statement.
size_t escaped_len(const std::string &s) {
    // Single quote, double quote, backslash, newline, carriage return and the 032 byte each take
    // two bytes; any other byte takes one. The c check keeps NUL from matching strchr's
    // terminator. 504 single quotes give 1008.
    size_t n = 0;
    for (char c : s) n += (c && std::strchr("'\"\\\n\r\032", c)) ? 2 : 1;
    return n;
}

// Each value is tried alone in each text column. Each try has exactly one of three outcomes,
// decided first by the part's length and then by the column's width.
TEST_F(AuthLog, HostileTextStoredLiterallyOrRefusedWhole) {
    const std::vector<std::string> values = {
        "a'b\"c\\d\\'e",
        "'; DROP TABLE `al_authlogs`; --",
        "x', `uid` = 7, `email` = 'y",
        "Zoë 名前 🙂\n\r\t",
        std::string(1023, 'n'),
        std::string(1024, 'n'),
        std::string(5000, 'n'),
        std::string(504, '\''),  // escaped, exactly fills the reason part
        std::string(505, '\''),
        std::string(1008, 'r'),
        std::string(1009, 'r'),
    };
    for (const TextArg &arg : kTextArgs) {
        for (const std::string &value : values) {
            // The trace names the column, the first 40 bytes and the length, because some values
            // are thousands of bytes long.
            SCOPED_TRACE(std::string(arg.column) + " = " + value.substr(0, 40) + " (" + std::to_string(value.size()) +
                         " bytes)");
            Rows before = all();
            Args a;
            // Sets only this one member. value outlives the call, so the pointer stays valid.
            a.*arg.field = value.c_str();
            std::string err = capture_stderr([&] { call(a); });
            Rows after = all();
            // the table is there and the earlier rows are untouched
            ASSERT_GE(after.size(), before.size());
            // The rows that existed before must come first and be unchanged, which also shows the
            // DROP TABLE text did nothing.
            EXPECT_EQ(Rows(after.begin(), after.begin() + static_cast<long>(before.size())), before);

            // The part's length as log_auth appends it. For reason with 504 quotes it is 9 + 6 +
            // 1008 = 1023, the largest part allowed; 505 quotes give 1025 and 1009 r's give 1024.
            const size_t part = std::strlen(", `` = ''") + std::strlen(arg.column) + escaped_len(value);
            // A part over 1023 bytes is refused before any statement is traced: no row, one Part
            // too long line and no Query line.
            if (part > 1023) {
                EXPECT_EQ(after.size(), before.size());
                EXPECT_EQ(count(err, "log_auth(): Part too long ("), 1u) << err.substr(0, 300);
                EXPECT_EQ(err.find("log_auth(): Query: "), std::string::npos);
            } else if (chars(value) > arg.width) {
                EXPECT_EQ(after.size(), before.size());
                EXPECT_EQ(count(err, "Query failed (" + traced(err) + "): Error "), 1u) << err.substr(0, 300);
            } else {
                // Otherwise exactly one row is added, with the value in its column and NULL in
                // every other optional column.
                ASSERT_EQ(after.size(), before.size() + 1) << err.substr(0, 300);
                const Row &r = after.back();
                for (int c = kUid; c < kColumns; ++c) {
                    if (c == arg.col)
                        EXPECT_EQ(r[static_cast<size_t>(c)], value);
                    else
                        EXPECT_FALSE(r[static_cast<size_t>(c)].has_value()) << "column " << c;
                }
            }
        }
    }
    // No try let the injected text set another column.
    EXPECT_EQ(db_.value("SELECT COUNT(*) FROM `al_authlogs` WHERE `uid` IS NOT NULL OR `email` = 'y'"), "0");
}

// ---- replication ----

struct ReplayCase {
    const char *name;
    unsigned skip;
    bool refused;  // a part too long: no row anywhere
    bool on_peer;
};
void PrintTo(const ReplayCase &c, std::ostream *os) { *os << c.name; }

class Replay : public AuthLog, public ::testing::WithParamInterface<ReplayCase> {};

// The peer's rows are compared with the local ones below, so it is prepared before the call.
TEST_P(Replay, SkipRemoteUpdateOnlyAtOne) {
    const ReplayCase &c = GetParam();
    db_.mirror_on(bvtest::peer_server());
    db_.cluster(bvtest::peer_server().port);
    // A nonzero timeout makes the statement carry an expiry literal, which the peer must store
    // unchanged.
    my_settings.shell_activity_timeout = 3600;
    const std::string long_name(5000, 'u');
    Args a;
    a.uid = 1001;
    // 5000 bytes make the username part too long, so nothing is written, sent or queued.
    a.username = c.refused ? long_name.c_str() : "o'neil \\ 名前";
    a.user_id = 12;
    a.type = "login";
    a.status = "success";
    a.client_addr = "192.0.2.9";
    a.skip = c.skip;
    std::string err = capture_stderr([&] { call(a); });
    Rows local = all(), peer = all_on(bvtest::peer_server());
    // A refused part leaves no local row. Every other case writes one, whatever skip is.
    EXPECT_EQ(local.size(), c.refused ? 0u : 1u) << err.substr(0, 500);
    if (c.on_peer) {
        ASSERT_EQ(peer.size(), 1u) << err;
        // the expiry literal included; created is the peer's own time
        EXPECT_TRUE(local[0][kExpiry].has_value());
        EXPECT_EQ(replicated_part(peer), replicated_part(local));
        // The statement sent to the peer is exactly the one traced locally.
        EXPECT_NE(err.find("FUNCTION update_remote(query): " + traced(err) + "\n"), std::string::npos) << err;
    } else {
        EXPECT_TRUE(peer.empty());
        // Nothing is sent, either for skip 1 or for a refused part.
        EXPECT_EQ(err.find("FUNCTION update_remote("), std::string::npos) << err.substr(0, 500);
    }
    // Nothing is queued in any case: the peer is up, and a skipped or refused statement is not
    // kept for later.
    EXPECT_TRUE(db_.queue().empty());
}

// Only skip 1 keeps a written row off the peer; skip 2 behaves like skip 0.
INSTANTIATE_TEST_SUITE_P(AuthLog, Replay,
                         ::testing::Values(ReplayCase{"SkipZero", 0, false, true}, ReplayCase{"SkipOne", 1, false, false},
                                           ReplayCase{"SkipTwo", 2, false, true},
                                           ReplayCase{"RefusedPart", 0, true, false}),
                         [](const ::testing::TestParamInfo<ReplayCase> &i) { return std::string(i.param.name); });

TEST_F(AuthLog, QueuedWhenThePeerIsDown) {
    // A server that is started and then stopped gives a port on which the peer cannot be reached.
    bvtest::OwnServer down;
    down.stop();
    db_.cluster(down.port());
    Args a;
    a.username = "q'ueued";
    a.status = "success";
    std::string err = capture_stderr([&] { call(a); });
    ASSERT_EQ(all().size(), 1u) << err;
    // The queue holds exactly the traced statement, and local_changes turns to Y.
    EXPECT_EQ(db_.queue(), std::vector<std::string>{traced(err)});
    EXPECT_EQ(db_.value("SELECT `value` FROM `al_settings` WHERE `name`='local_changes'"), "Y");
}

// ---- failures ----

TEST_F(AuthLog, FailingInsertReturnsAndIsNotReplayed) {
    // The peer is set up so that a replayed failing statement would show there.
    db_.mirror_on(bvtest::peer_server());
    db_.cluster(bvtest::peer_server().port);
    // The missing table makes the insert fail with MySQL error 1146.
    db_.sql("DROP TABLE `al_authlogs`");
    Args a;
    a.username = "alice";
    // Runs in a child, so an exit would show in the status and in the missing "returned" text.
    Result r = bvtest::run_child([&] {
        call(a);
        std::printf("returned");
    });
    // Status 0 and the printed text show that log_auth returned after the failed insert.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "returned");
    std::string stmt = traced(r.err);
    ASSERT_FALSE(stmt.empty()) << r.err;
    // One error line quoting the statement, then no update_remote trace, no peer row and nothing
    // queued.
    EXPECT_EQ(count(r.err, "Query failed (" + stmt + "): Error 1146: "), 1u) << r.err;
    EXPECT_EQ(r.err.find("FUNCTION update_remote("), std::string::npos) << r.err;
    EXPECT_TRUE(all_on(bvtest::peer_server()).empty());
    EXPECT_TRUE(db_.queue().empty());
}

TEST_F(AuthLog, DatabaseDownEndsTheProcess) {
    // A socket path that cannot exist makes the connect fail.
    std::strcpy(my_config.db_socket, "/nonexistent/mysqld.sock");
    Result r = bvtest::run_child([] {
        call({});
        std::printf("returned");
    });
    // Unlike a failed insert, a failed connect ends the child with status 1 before log_auth
    // returns. The general message goes to standard output.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Failed to connect to database: Error: "), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("An error occurred. Please contact administrator."), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("returned"), std::string::npos);
}

}  // namespace
