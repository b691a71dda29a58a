// The activity records against real tables: every member's row, statement
// and trace; the identifier-0 rule; concurrent writers; caller texts that
// need escaping or do not fit; the translated status; database failures.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "brivane/libbvl.h"
#include "support/catalogue.h"
#include "support/db.h"
#include "support/process.h"

namespace {

using bvtest::capture_stderr;
using bvtest::in_order;
using Cells = std::map<std::string, std::optional<std::string>>;  // column -> value (empty: NULL)
using Table = std::vector<Cells>;

// The seed rows carry this fixed time, so only rows written during a test have the database's
// current time.
constexpr const char *kSeedTime = "2024-01-02 03:04:05";
// Stands for a time column that the database sets with NOW().
constexpr const char *kNow = "<now>";
// After explicit ids 7 and 8, a table's auto-increment gives the first insert made by a test the
// id 9.
constexpr const char *kNewRow = "9";  // the seed rows are 7 and 8

// Counts occurrences, including overlapping ones because the search restarts one character later;
// for example, count("aaa", "aa") is 2.
std::size_t count(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// Each test starts with a fresh database holding two seed rows, ids 7 and 8, in each of the five
// tables. Update tests change row 7, so row 8 shows that nothing else was touched.
class Activity : public ::testing::Test {
protected:
    bvtest::TestDb db_{"ac_"};

    void SetUp() override {
        db_.fill_config(my_config);
        const std::string t = std::string("'") + kSeedTime + "'";
        // The VALUES lists have no column list, so each tuple follows the table's own column
        // order.
        db_.sql("INSERT INTO `ac_gwactivity_logs` VALUES "
                "(7, 1, 2, '192.0.2.7', '1007', '198.51.100.7', '22', 'seven', " + t + ", 3, 4), "
                "(8, 11, 12, '192.0.2.8', '1008', '198.51.100.8', '22', 'eight', " + t + ", 13, 14)");
        db_.sql("INSERT INTO `ac_serveractivity_logs` VALUES "
                "(7, 2, 5, 7, 'ssh', 'seven', " + t + ", 3, 4), (8, 12, 15, 8, 'sftp', 'eight', " + t + ", 13, 14)");
        db_.sql("INSERT INTO `ac_scplogs` VALUES "
                "(7, 2, 3, 4, 7, '/src/seven', '/dst/seven', 700, 'seven', " + t + "), "
                "(8, 12, 13, 14, 8, '/src/eight', '/dst/eight', 800, 'eight', " + t + ")");
        db_.sql("INSERT INTO `ac_sshlogs` VALUES "
                "(7, 2, 5, 7, 'root', 'ssh', 'seven', '/var/log/brivane/seven.log', 1, 'mx7', " + t + "), "
                "(8, 12, 15, 8, 'admin', 'sftp', 'eight', '/var/log/brivane/eight.log', 0, 'mx8', " + t + ")");
        db_.sql("INSERT INTO `ac_blogs` VALUES (7, 'server', 'add', 'seven', " + t + "), "
                "(8, 'user', 'delete', 'eight', " + t + ")");
    }

    // Every row of a table, column by column, in the order of the ids.
    Table table(const std::string &name) const {
        // Column names come in ordinal order, which is the order SELECT * returns, so r[i] lines
        // up with cols[i].
        std::vector<std::string> cols;
        for (const auto &r : db_.rows("SELECT `COLUMN_NAME` FROM information_schema.`COLUMNS` WHERE "
                                      "`TABLE_SCHEMA`=DATABASE() AND `TABLE_NAME`='ac_" + name +
                                      "' ORDER BY `ORDINAL_POSITION`"))
            cols.push_back(*r[0]);
        Table out;
        // Ordering by id makes front() row 7 and back() the newest row; a NULL cell stays
        // std::nullopt.
        for (const auto &r : db_.rows("SELECT * FROM `ac_" + name + "` ORDER BY `id`")) {
            Cells c;
            for (std::size_t i = 0; i < cols.size(); ++i) c[cols[i]] = r[i];
            out.push_back(c);
        }
        return out;
    }

    // Reads the database's clock rather than the local one, because the columns filled with NOW()
    // get the server's time.
    std::string now() const { return *db_.value("SELECT NOW()"); }

    std::string value(const std::string &table, const std::string &column, const std::string &id) const {
        // A std::nullopt from db_.value comes back as the text "NULL", so the expected values can
        // stay plain strings.
        return db_.value("SELECT `" + column + "` FROM `ac_" + table + "` WHERE `id`='" + id + "'").value_or("NULL");
    }
};

// ---- every member: its row, statement and trace ----

struct Member {
    const char *name;
    const char *table;
    // Members that return nothing are wrapped with the comma operator so that they yield 0LL.
    std::function<long long()> call;  // the member's result (0 for those that return nothing)
    long long result;
    std::string entry;      // the entry line
    std::string statement;  // the statement under the prefix ac_
    // For a creating member, cells lists the new row with id 9; any column it does not name must
    // be NULL. Otherwise cells lists only the columns changed in row 7.
    bool creates;           // cells: the new row (unnamed columns NULL); otherwise the changes to row 7
    Cells cells;
};

void PrintTo(const Member &m, std::ostream *os) { *os << m.name; }

// add_binlog returns where the others end the process, and -1 where the
// creating ones return 0.
bool returning(const Member &m) { return std::string(m.name) == "add_binlog"; }
// What a member yields when its statement fails: -1 for add_binlog and 0 for every other member.
// The creating members return identifier 0, and the others give 0 through their wrapper.
long long failure_result(const Member &m) { return returning(m) ? -1 : 0; }

// A function-local static, built once and handed to ValuesIn. Each entry pins the member's exact
// trace line and statement text. Some entries pass extreme numbers, such as INT_MIN, INT_MAX and
// ULONG_MAX, to show they reach the statement in full decimal.
const std::vector<Member> &members() {
    static const std::vector<Member> m = {
        {"add_gwactivity", "gwactivity_logs",
         [] { return static_cast<long long>(add_gwactivity(1001, "203.0.113.5", "52314", "192.0.2.1", "22")); }, 9,
         "FUNCTION add_gwactivity(uid, ssh_remote_ip, ssh_remote_port, ssh_local_ip, ssh_local_port): 1001, "
         "203.0.113.5, 52314, 192.0.2.1, 22\n",
         "INSERT INTO `ac_gwactivity_logs` (`uid`, `remote_ip`, `remote_port`, `local_ip`, `local_port`, `status`, "
         "`login_time`) VALUES ('1001', '203.0.113.5', '52314', '192.0.2.1', '22', 'FAILED', NOW())",
         true,
         {{"id", kNewRow}, {"uid", "1001"}, {"remote_ip", "203.0.113.5"}, {"remote_port", "52314"},
          {"local_ip", "192.0.2.1"}, {"local_port", "22"}, {"status", "FAILED"}, {"login_time", kNow}}},
        {"update_gwactivity_userstatus", "gwactivity_logs",
         [] { return update_gwactivity_userstatus(7, 42, "SUCCESS"), 0LL; }, 0,
         "FUNCTION update_gwactivity_userstatus(id, user_id, status): 7, 42, SUCCESS\n",
         "UPDATE `ac_gwactivity_logs` SET `user_id`='42', `status`='SUCCESS' WHERE `id`='7'", false,
         {{"user_id", "42"}, {"status", "SUCCESS"}}},
        {"update_gwactivity_idle", "gwactivity_logs", [] { return update_gwactivity_idle(7, 300), 0LL; }, 0,
         "FUNCTION update_gwactivity_idle(id, idle): 7, 300\n",
         "UPDATE `ac_gwactivity_logs` SET `idle_time`='300' WHERE `id`='7'", false, {{"idle_time", "300"}}},
        {"update_gwactivity_remote", "gwactivity_logs", [] { return update_gwactivity_remote(7, -1200), 0LL; }, 0,
         "FUNCTION update_gwactivity_remote(id, remote_time): 7, -1200\n",
         "UPDATE `ac_gwactivity_logs` SET `remote_time`='-1200' WHERE `id`='7'", false, {{"remote_time", "-1200"}}},
        {"add_serveractivity", "serveractivity_logs",
         [] { return static_cast<long long>(add_serveractivity(7, 42, 5, "ssh")); }, 9,
         "FUNCTION add_serveractivity(gwactivity_id, user_id, server_id, type): 7, 42, 5, ssh\n",
         "INSERT INTO `ac_serveractivity_logs` (`user_id`, `server_id`, `gwactivity_id`, `type`, `status`, "
         "`login_time`) VALUES ('42', '5', '7', 'ssh', 'FAILED', NOW())",
         true,
         {{"id", kNewRow}, {"user_id", "42"}, {"server_id", "5"}, {"gwactivity_id", "7"}, {"type", "ssh"},
          {"status", "FAILED"}, {"login_time", kNow}}},
        {"update_serveractivity_status", "serveractivity_logs",
         [] { return update_serveractivity_status(7, "SUCCESS"), 0LL; }, 0,
         "FUNCTION update_serveractivity_status(id, status): 7, SUCCESS\n",
         "UPDATE `ac_serveractivity_logs` SET `status`='SUCCESS' WHERE `id`='7'", false, {{"status", "SUCCESS"}}},
        {"update_serveractivity_idle", "serveractivity_logs",
         [] { return update_serveractivity_idle(7, INT_MIN, INT_MAX), 0LL; }, 0,
         "FUNCTION update_serveractivity_idle(id, input_idle, output_idle): 7, -2147483648, 2147483647\n",
         "UPDATE `ac_serveractivity_logs` SET `input_idle_time`='-2147483648', `output_idle_time`='2147483647' "
         "WHERE `id`='7'",
         false, {{"input_idle_time", "-2147483648"}, {"output_idle_time", "2147483647"}}},
        {"add_scplog", "scplogs",
         [] {
             // 4294967296000 is 1000 × 2^32, a byte count beyond 32 bits, so any narrowing would
             // show in the stored value.
             return static_cast<long long>(add_scplog(7, 42, 3, 4, "/etc/hosts", "/tmp/hosts copy", 4294967296000UL));
         },
         9,
         "FUNCTION add_scplog(gwactivity_id, user_id, src_server_id, dst_server_id, src_file, dst_file, bytes): 7, "
         "42, 3, 4, /etc/hosts, /tmp/hosts copy, 4294967296000\n",
         "INSERT INTO `ac_scplogs` (`user_id`, `src_server_id`, `dst_server_id`, `gwactivity_id`, `src_file_path`, "
         "`dst_file_path`, `bytes`, `status`, `start_time`) VALUES ('42', '3', '4', '7', '/etc/hosts', "
         "'/tmp/hosts copy', '4294967296000', 'Started', NOW())",
         true,
         {{"id", kNewRow}, {"user_id", "42"}, {"src_server_id", "3"}, {"dst_server_id", "4"}, {"gwactivity_id", "7"},
          {"src_file_path", "/etc/hosts"}, {"dst_file_path", "/tmp/hosts copy"}, {"bytes", "4294967296000"},
          {"status", "Started"}, {"start_time", kNow}}},
        {"update_scplog", "scplogs", [] { return update_scplog(7, "Finished"), 0LL; }, 0,
         "FUNCTION update_scplog(id, status): 7, Finished\n",
         "UPDATE `ac_scplogs` SET `status`='Finished' WHERE `id`='7'", false, {{"status", "Finished"}}},
        {"update_scplog_bytes", "scplogs", [] { return update_scplog_bytes(7, ULONG_MAX), 0LL; }, 0,
         "FUNCTION update_scplog_bytes(id, bytes): 7, 18446744073709551615\n",
         "UPDATE `ac_scplogs` SET `bytes`='18446744073709551615' WHERE `id`='7'", false,
         {{"bytes", "18446744073709551615"}}},
        {"begin_sshlog", "sshlogs",
         [] {
             return static_cast<long long>(
                 begin_sshlog(7, 42, 5, "root", "ssh", "/var/log/brivane/s-9.log", 1, "mx-42"));
         },
         9,
         "FUNCTION begin_sshlog(serveractivity_id, user_id, server_id, ssh_user, type, file, encryption, mexecid): "
         "7, 42, 5, root, ssh, /var/log/brivane/s-9.log, 1, mx-42\n",
         "INSERT INTO `ac_sshlogs` (`user_id`, `server_id`, `serveractivity_id`, `ssh_user`, `type`, `status`, "
         "`file`, `encryption`, `mexecid`, `created`) VALUES ('42', '5', '7', 'root', 'ssh', 'begin', "
         "'/var/log/brivane/s-9.log', '1', 'mx-42', NOW())",
         true,
         {{"id", kNewRow}, {"user_id", "42"}, {"server_id", "5"}, {"serveractivity_id", "7"}, {"ssh_user", "root"},
          {"type", "ssh"}, {"status", "begin"}, {"file", "/var/log/brivane/s-9.log"}, {"encryption", "1"},
          {"mexecid", "mx-42"}, {"created", kNow}}},
        {"end_sshlog", "sshlogs", [] { return end_sshlog(7), 0LL; }, 0, "FUNCTION end_sshlog(log_id): 7\n",
         "UPDATE `ac_sshlogs` SET `status` = 'end' WHERE id='7'", false, {{"status", "end"}}},
        {"add_binlog", "blogs", [] { return static_cast<long long>(add_binlog("server", "delete", "id=5 name=web")); },
         0, "FUNCTION add_binlog(object, action, param): server, delete, id=5 name=web\n",
         "INSERT INTO `ac_blogs` (`object`, `action`, `param`) VALUES ('server','delete','id=5 name=web')", true,
         {{"id", kNewRow}, {"object", "server"}, {"action", "delete"}, {"param", "id=5 name=web"}, {"created", kNow}}},
    };
    return m;
}

// Combines the fixture's seeded database with one Member per instantiated test.
class Members : public Activity, public ::testing::WithParamInterface<Member> {};

TEST_P(Members, WriteTheirRowWithTheirStatementAndTrace) {
    const Member &m = GetParam();
    // The expected table starts as the current one and is changed only where the member should
    // write.
    Table expected = table(m.table);
    if (m.creates) {
        Cells row;
        // Every column of the new row starts as NULL. Column names come from the first seed row,
        // which always exists.
        for (const auto &[col, v] : expected.front()) row[col] = std::nullopt;
        for (const auto &[col, v] : m.cells) {
            // Catches a column name in the member table that the real table lacks.
            ASSERT_TRUE(row.count(col)) << "no column " << col;
            row[col] = v;
        }
        expected.push_back(row);
    } else {
        for (const auto &[col, v] : m.cells) expected.front()[col] = v;  // row 7
    }

    // NOW() is read before and after the call. DATETIME text of the form YYYY-MM-DD HH:MM:SS sorts
    // the same as time, so string comparison brackets the value the server wrote.
    const std::string before = now();
    long long result = 0;
    std::string err = capture_stderr([&] { result = m.call(); });
    const std::string after = now();

    EXPECT_EQ(result, m.result);
    Table got = table(m.table);
    // the database's NOW(): between the two readings around the call
    for (Cells &row : expected)
        for (auto &[col, v] : row)
            if (v && *v == kNow) {
                // If the call added no row, the sizes differ and t is empty, so the check fails
                // instead of reading a row of the wrong table.
                const std::string t = got.size() == expected.size() ? got.back()[col].value_or("") : "";
                EXPECT_TRUE(t >= before && t <= after) << col << " = " << t << ", not within " << before << " .. " << after;
                v = t;
            }
    EXPECT_EQ(got, expected);

    // rfind(…, 0) == 0 holds only when err begins with the entry line.
    EXPECT_EQ(err.rfind(m.entry, 0), 0u) << err;  // the entry line comes first
    // The connect trace's ret differs: 1 is expected for add_binlog and 0 for the others.
    EXPECT_TRUE(in_order(err, {m.entry, "FUNCTION connect_database(*mysql, ret): " +
                                            std::string(returning(m) ? "1" : "0") + "\n",
                               std::string(m.name) + "(): Query: " + m.statement + "\n"}));
    // Exactly one statement per call; a second query would count as a failure here.
    EXPECT_EQ(count(err, "Query:"), 1u) << err;
    EXPECT_EQ(err.find("failed"), std::string::npos) << err;
}

// With the member's table gone, the member reports the failure and returns, so the test process
// continues.
TEST_P(Members, MissingTableIsReportedAndTheCallerGoesOn) {
    const Member &m = GetParam();
    db_.sql(std::string("DROP TABLE `ac_") + m.table + "`");
    // Starts at 1, so an expected 0 must come from the call itself.
    long long result = 1;
    std::string err = capture_stderr([&] { result = m.call(); });
    EXPECT_EQ(result, failure_result(m));
    EXPECT_NE(err.find("Query failed (" + m.statement + "): Error 1146: Table '" + db_.name() + ".ac_" + m.table +
                       "' doesn't exist\n"),
              std::string::npos)
        << err;
    // The failure is reported once and not repeated.
    EXPECT_EQ(count(err, "Query failed"), 1u) << err;
}

// The socket is changed inside the child, so the parent's my_config still points at the test
// database for the tests that follow.
TEST_P(Members, UnreachableDatabaseEndsTheProcessButForAddBinlog) {
    const Member &m = GetParam();
    auto r = bvtest::run_child([&] {
        std::snprintf(my_config.db_socket, sizeof my_config.db_socket, "%s/none.sock",
                      bvtest::db_servers().dir.c_str());
        long long result = m.call();
        std::printf("returned %lld\n", result);
    });
    EXPECT_NE(r.err.find("Failed to connect to database: Error: "), std::string::npos) << r.err;
    // Neither "Query" nor "Statement" may appear, because the failure comes at connect time,
    // before any statement is built or sent.
    EXPECT_EQ(r.err.find("Query"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Statement"), std::string::npos) << r.err;
    // add_binlog returns -1 and the child exits normally. Every other member ends the child with
    // status 1 and prints the generic message to stdout.
    if (returning(m)) {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "returned -1\n");
    } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out.find("returned"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("An error occurred. Please contact administrator."), std::string::npos) << r.out;
    }
}

// The name generator turns each Member into a test name such as Family/Members.….
INSTANTIATE_TEST_SUITE_P(Family, Members, ::testing::ValuesIn(members()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- identifier 0 ----

TEST_F(Activity, ZeroIdentifierOpensNoConnection) {
    struct Call {
        const char *entry;
        std::function<void()> call;
    };
    // The update members that test their id: with 0, each should log its entry line and return
    // without touching the database.
    const std::vector<Call> calls = {
        {"FUNCTION update_gwactivity_userstatus(id, user_id, status): 0, 42, SUCCESS\n",
         [] { update_gwactivity_userstatus(0, 42, "SUCCESS"); }},
        {"FUNCTION update_gwactivity_idle(id, idle): 0, 300\n", [] { update_gwactivity_idle(0, 300); }},
        {"FUNCTION update_gwactivity_remote(id, remote_time): 0, 1200\n", [] { update_gwactivity_remote(0, 1200); }},
        {"FUNCTION update_serveractivity_status(id, status): 0, SUCCESS\n",
         [] { update_serveractivity_status(0, "SUCCESS"); }},
        {"FUNCTION update_serveractivity_idle(id, input_idle, output_idle): 0, 1, 2\n",
         [] { update_serveractivity_idle(0, 1, 2); }},
        {"FUNCTION update_scplog(id, status): 0, Finished\n", [] { update_scplog(0, "Finished"); }},
        {"FUNCTION update_scplog_bytes(id, bytes): 0, 99\n", [] { update_scplog_bytes(0, 99); }},
    };
    // With the database out of reach any connection attempt ends the
    // process; a call that returns has not tried one.
    auto unreachable = [] {
        std::snprintf(my_config.db_socket, sizeof my_config.db_socket, "%s/none.sock",
                      bvtest::db_servers().dir.c_str());
    };
    // Each call runs in its own child, so a connection attempt would end only that child. A return
    // with nothing but the entry line on stderr shows that nothing was tried.
    for (const Call &c : calls) {
        SCOPED_TRACE(c.entry);
        auto r = bvtest::run_child([&] {
            unreachable();
            c.call();
            std::printf("returned\n");
        });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "returned\n");
        EXPECT_EQ(r.err, c.entry);  // nothing but the entry line
    }
    // end_sshlog runs its statement for 0: in the same setting it tries to connect
    auto r = bvtest::run_child([&] {
        unreachable();
        end_sshlog(0);
        std::printf("returned\n");
    });
    // end_sshlog has no such check, so it attempts to connect and the child ends with status 1.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Failed to connect to database"), std::string::npos) << r.err;
}

// With the database reachable, end_sshlog(0) sends WHERE id='0'. No row has id 0, so the table
// stays as it was.
TEST_F(Activity, EndSshlogWithZeroRunsItsStatementAndChangesNoRow) {
    Table before = table("sshlogs");
    std::string err = capture_stderr([] { end_sshlog(0); });
    EXPECT_TRUE(in_order(err, {"FUNCTION end_sshlog(log_id): 0\n", "FUNCTION connect_database(*mysql, ret): 0\n",
                               "end_sshlog(): Query: UPDATE `ac_sshlogs` SET `status` = 'end' WHERE id='0'\n"}));
    EXPECT_EQ(table("sshlogs"), before);
}

// The insert fails because its table is gone, so add_scplog returns 0. The two updates that
// receive that id then skip the database, which is why connect_database appears only once.
TEST_F(Activity, FailedInsertHandsZeroToTheUpdatesWhichThenDoNothing) {
    db_.sql("DROP TABLE `ac_scplogs`");
    // Starts at 1, so the expected 0 must come from add_scplog.
    my_ulonglong id = 1;
    std::string err = capture_stderr([&] {
        id = add_scplog(7, 42, 3, 4, "/a", "/b", 10);
        update_scplog(id, "Finished");
        update_scplog_bytes(id, 20);
    });
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(count(err, "FUNCTION connect_database"), 1u) << err;
    EXPECT_TRUE(in_order(err, {"Query failed (INSERT INTO `ac_scplogs`", "FUNCTION update_scplog(id, status): 0, Finished\n",
                               "FUNCTION update_scplog_bytes(id, bytes): 0, 20\n"}));
}

// ---- concurrent writers ----

TEST_F(Activity, ConcurrentWritersEachGetTheIdentifierOfTheirOwnRow) {
    // Eight processes make 100 calls each, and i % 4 picks the table. So each table receives 8 ×
    // 100 / 4 = 200 new rows.
    constexpr int kProcs = 8, kCalls = 100;
    const char *tables[] = {"gwactivity_logs", "serveractivity_logs", "scplogs", "sshlogs"};
    const char *marker_col[] = {"uid", "user_id", "user_id", "user_id"};
    bvtest::TempDir dir;
    // The pipe is a start gate. No child writes to it, so each read blocks until every write end
    // is closed, then returns 0 at end of file.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    // Flushing before fork keeps buffered output from being copied into each child and written
    // twice.
    std::fflush(nullptr);
    std::vector<pid_t> pids;
    for (int p = 0; p < kProcs; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child first closes its own copy of the write end; otherwise its read would never see
        // end of file.
        if (pid == 0) {
            ::close(go[1]);
            // Each child sends stderr to its own file, which the parent shows if that child fails.
            int err = ::open(dir.file("err" + std::to_string(p)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(err, 2);
            std::FILE *out = std::fopen(dir.file("ids" + std::to_string(p)).c_str(), "w");
            char c;
            if (::read(go[0], &c, 1) != 0) std::_Exit(2);  // all start together once the pipe closes
            for (int i = 0; i < kCalls; ++i) {
                // Markers are unique across all calls: process 0, call 5 gives 1005, and process
                // 7, call 99 gives 8099. Each process stays below the next one's range because i <
                // 100.
                int marker = 1000 * (p + 1) + i;
                my_ulonglong id = 0;
                switch (i % 4) {
                case 0: id = add_gwactivity(marker, "192.0.2.1", "1", "192.0.2.2", "2"); break;
                case 1: id = add_serveractivity(0, marker, p, "ssh"); break;
                case 2: id = add_scplog(0, marker, p, p, "/a", "/b", static_cast<unsigned long>(i)); break;
                default: id = begin_sshlog(0, marker, p, "u", "t", "/f", 0, "m"); break;
                }
                // One line per call: table kind, marker and the identifier returned.
                std::fprintf(out, "%d %d %llu\n", i % 4, marker, id);
            }
            std::fclose(out);
            // _Exit keeps the child from running the test framework's exit-time code. The file was
            // already closed, so nothing is lost.
            std::_Exit(0);
        }
        pids.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    // Both pipe ends were closed just above, which releases all the children at once. Each child
    // must then exit with status 0.
    for (std::size_t p = 0; p < pids.size(); ++p) {
        int st = 0;
        ASSERT_EQ(::waitpid(pids[p], &st, 0), pids[p]);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
            << "writer " << p << ": " << bvtest::read_file(dir.file("err" + std::to_string(p))).substr(0, 2000);
    }

    // what each call got back, per table: identifier -> marker of the call
    std::map<std::string, std::map<std::string, std::string>> returned;
    int calls = 0;
    for (int p = 0; p < kProcs; ++p) {
        std::istringstream in(bvtest::read_file(dir.file("ids" + std::to_string(p))));
        int kind, marker;
        unsigned long long id;
        while (in >> kind >> marker >> id) {
            ++calls;
            EXPECT_NE(id, 0u) << "marker " << marker;
            // emplace fails when the same identifier was already returned for that table, which
            // would mean two calls were handed one row.
            bool fresh = returned[tables[kind]].emplace(std::to_string(id), std::to_string(marker)).second;
            EXPECT_TRUE(fresh) << "identifier " << id << " of " << tables[kind] << " returned twice";
        }
    }
    // Every call of every child must have written its line.
    EXPECT_EQ(calls, kProcs * kCalls);
    // every row written names exactly the call that got its identifier
    for (int k = 0; k < 4; ++k) {
        std::map<std::string, std::string> rows;
        // The seed rows are left out. The marker sits in uid for gwactivity_logs and in user_id
        // elsewhere, so matching each row id to its marker shows every call got the id of the row
        // it inserted.
        for (const auto &r : db_.rows(std::string("SELECT `id`, `") + marker_col[k] + "` FROM `ac_" + tables[k] +
                                      "` WHERE `id` NOT IN (7, 8)"))
            rows[*r[0]] = r[1].value_or("NULL");
        EXPECT_EQ(rows.size(), static_cast<std::size_t>(kProcs * kCalls / 4)) << tables[k];
        EXPECT_EQ(rows, returned[tables[k]]) << tables[k];
    }
}

// ---- caller texts ----

// Texts that need escaping, one per text parameter of a member (distinct,
// so that a value in the wrong column shows); the second and fourth fit a
// port column of five characters.
struct Texts {
    const char *name;
    const char *t[4];
};

void PrintTo(const Texts &t, std::ostream *os) { *os << t.name; }

class CallerTexts : public Activity, public ::testing::WithParamInterface<Texts> {};

TEST_P(CallerTexts, AreStoredLiterallyInTheirOwnColumns) {
    const auto &t = GetParam().t;
    // The value expected in the column; a null pointer is expected to be stored as an empty
    // string.
    auto s = [&](int i) { return std::string(t[i] ? t[i] : ""); };  // an absent text is stored empty
    std::string id;
    struct Check {
        const char *table;
        std::string id;
        Cells cells;
    };
    std::vector<Check> checks;
    std::map<std::string, std::size_t> rows_before;
    // Row counts before the calls, so the test can check that each creating call added exactly one
    // row.
    for (const char *tb : {"gwactivity_logs", "serveractivity_logs", "scplogs", "sshlogs", "blogs"})
        rows_before[tb] = table(tb).size();

    std::string err = capture_stderr([&] {
        my_ulonglong gw = add_gwactivity(501, t[0], t[1], t[2], t[3]);
        checks.push_back({"gwactivity_logs", std::to_string(gw),
                          {{"uid", "501"}, {"remote_ip", s(0)}, {"remote_port", s(1)}, {"local_ip", s(2)},
                           {"local_port", s(3)}, {"status", "FAILED"}}});
        update_gwactivity_userstatus(7, 502, t[2]);
        // remote_ip must still hold its seed value, showing that the status text did not spill
        // into a neighbouring column; the later checks of type and src_file_path do the same.
        checks.push_back({"gwactivity_logs", "7", {{"user_id", "502"}, {"status", s(2)}, {"remote_ip", "192.0.2.7"}}});
        my_ulonglong sv = add_serveractivity(503, 504, 505, t[0]);
        checks.push_back({"serveractivity_logs", std::to_string(sv),
                          {{"gwactivity_id", "503"}, {"user_id", "504"}, {"server_id", "505"}, {"type", s(0)},
                           {"status", "FAILED"}}});
        update_serveractivity_status(7, t[2]);
        checks.push_back({"serveractivity_logs", "7", {{"status", s(2)}, {"type", "ssh"}}});
        my_ulonglong sc = add_scplog(506, 507, 508, 509, t[0], t[2], 510);
        checks.push_back({"scplogs", std::to_string(sc),
                          {{"gwactivity_id", "506"}, {"user_id", "507"}, {"src_server_id", "508"},
                           {"dst_server_id", "509"}, {"src_file_path", s(0)}, {"dst_file_path", s(2)},
                           {"bytes", "510"}, {"status", "Started"}}});
        update_scplog(7, t[2]);
        checks.push_back({"scplogs", "7", {{"status", s(2)}, {"src_file_path", "/src/seven"}}});
        my_ulonglong sh = begin_sshlog(511, 512, 513, t[0], t[1], t[2], 514, t[3]);
        checks.push_back({"sshlogs", std::to_string(sh),
                          {{"serveractivity_id", "511"}, {"user_id", "512"}, {"server_id", "513"},
                           {"ssh_user", s(0)}, {"type", s(1)}, {"status", "begin"}, {"file", s(2)},
                           {"encryption", "514"}, {"mexecid", s(3)}}});
        // add_binlog returns 0 on success. Its row is the first insert into blogs, so it gets id
        // 9.
        EXPECT_EQ(add_binlog(t[0], t[1], t[2]), 0);
        checks.push_back({"blogs", kNewRow, {{"object", s(0)}, {"action", s(1)}, {"param", s(2)}}});
    });
    // Eight calls were made, each expected to send exactly one query.
    EXPECT_EQ(count(err, "Query: "), 8u) << err;
    EXPECT_EQ(err.find("failed"), std::string::npos) << err;
    EXPECT_EQ(err.find("refused"), std::string::npos) << err;

    for (const Check &c : checks) {
        SCOPED_TRACE(std::string(c.table) + " row " + c.id);
        EXPECT_NE(c.id, "0");
        for (const auto &[col, v] : c.cells) EXPECT_EQ(value(c.table, col, c.id), *v) << col;
    }
    // one new row for each creating call, nothing else
    for (const auto &[tb, n] : rows_before) EXPECT_EQ(table(tb).size(), n + 1) << tb;
    // For null pointers the entry line prints (null) in place of each text.
    if (!t[0]) {
        EXPECT_NE(err.find("FUNCTION add_binlog(object, action, param): (null), (null), (null)\n"), std::string::npos)
            << err;
    }
}

// The texts include quotes and a piece of SQL, backslashes, multibyte UTF-8, control characters,
// and printf directives such as %s and %d. Each must come back byte for byte, which shows the text
// is neither run as SQL nor used as a format string.
INSTANTIATE_TEST_SUITE_P(
    Escaping, CallerTexts,
    ::testing::Values(Texts{"Quotes", {"it's \"quoted\"", "'\"'", "x', 'y', NOW()); DROP TABLE ac_blogs; --", "'--"}},
                      Texts{"Backslashes", {"C:\\dir\\", "\\'", "\\\\server\\share\\n", "\\"}},
                      Texts{"MultibyteAndControls", {"Grüße 日本語 ∑", "😀é", "line\nnext\r\ttab \x1a end %s", "ü%d"}},
                      Texts{"Absent", {nullptr, nullptr, nullptr, nullptr}}),
    [](const auto &info) { return std::string(info.param.name); });

// Texts that do not fit a column or the statement: stored whole, or the
// statement refused (nothing sent) or failed at the server, never cut.
enum class Fate { Stored, Refused, ServerRejects };

struct LongText {
    const char *name;
    const char *op;
    const char *table;
    const char *column;
    std::function<std::string()> text;
    std::function<long long(const char *)> call;
    Fate fate;
};

void PrintTo(const LongText &c, std::ostream *os) { *os << c.name; }

class LongTexts : public Activity, public ::testing::WithParamInterface<LongText> {};

// The statement of add_binlog("o", "a", param) around its param.
const std::string kBinlogHead = "INSERT INTO `ac_blogs` (`object`, `action`, `param`) VALUES ('o','a','";
const std::string kBinlogTail = "')";
// How long a param (escaped) makes the longest statement that still fits.
const std::size_t kBinlogRoom = QUERY_LEN - 1 - kBinlogHead.size() - kBinlogTail.size();

long long binlog(const char *p) { return add_binlog("o", "a", p); }

std::string repeat(const std::string &s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

TEST_P(LongTexts, AreStoredWholeOrRefusedWithTheReport) {
    const LongText &c = GetParam();
    const std::string text = c.text();
    const Table before = table(c.table);
    // Members whose names start with add_ create a row; the others update row 7.
    const bool creates = std::string(c.op).rfind("add_", 0) == 0;
    const bool is_binlog = std::string(c.op) == "add_binlog";
    // Any value the call cannot produce will do here, so a call that never sets result is caught.
    long long result = 12345;
    std::string err = capture_stderr([&] { result = c.call(text.c_str()); });
    const std::string refusal = std::string(c.op) + "(): Statement too long (";
    switch (c.fate) {
    case Fate::Stored:
        EXPECT_EQ(count(err, std::string(c.op) + "(): Query: "), 1u) << err.substr(0, 500);
        // A created row returns id 9, except add_binlog, which returns 0 on success. The updates
        // yield 0 through their wrapper.
        EXPECT_EQ(result, is_binlog || !creates ? 0 : 9);
        // The whole text must be stored, with no truncation anywhere.
        EXPECT_EQ(value(c.table, c.column, creates ? kNewRow : "7"), text);
        EXPECT_EQ(table(c.table).size(), before.size() + (creates ? 1 : 0));
        EXPECT_EQ(err.find("refused"), std::string::npos);
        break;
    case Fate::Refused:
    case Fate::ServerRejects:
        // Refused means the library measured the statement and sent nothing. The report gives the
        // size, and no "Query" line may appear.
        if (c.fate == Fate::Refused) {
            EXPECT_EQ(count(err, refusal), 1u) << err.substr(0, 500);
            EXPECT_NE(err.find(" bytes), refused\n"), std::string::npos);
            EXPECT_EQ(err.find("Query"), std::string::npos) << "nothing may reach the server";
        } else {
            EXPECT_EQ(count(err, "Query failed ("), 1u) << err.substr(0, 500);
            EXPECT_NE(err.find("Error 1406: Data too long for column '" + std::string(c.column) + "'"),
                      std::string::npos);
            EXPECT_EQ(err.find("refused"), std::string::npos);
        }
        EXPECT_EQ(result, is_binlog ? -1 : 0);
        // After either failure, the table must be unchanged.
        EXPECT_EQ(table(c.table), before) << "the table changed";
        break;
    }
}

// Worked sizes: 20000 quotes escape to 40000 characters and fit, and 20000 'ä' make 40000 bytes
// and fit. 20000 four-byte characters make 80000 bytes and are refused. So are 20000 backslashes
// in two fields, which escape to 40000 each, as are the two scp paths. 20500 quotes in a status
// escape to 41000 and are refused. kBinlogRoom / 2 quotes escape to at most the room and fit; one
// quote more goes over.
INSTANTIATE_TEST_SUITE_P(
    Lengths, LongTexts,
    ::testing::Values(
        LongText{"PlainOf20000", "add_binlog", "blogs", "param", [] { return std::string(20000, 'x'); }, binlog,
                 Fate::Stored},
        // escaped to 40,000 characters, which still fit with the template
        LongText{"QuotesOf20000", "add_binlog", "blogs", "param", [] { return std::string(20000, '\''); }, binlog,
                 Fate::Stored},
        LongText{"TwoByteCharactersOf20000", "add_binlog", "blogs", "param", [] { return repeat("ä", 20000); },
                 binlog, Fate::Stored},
        LongText{"FourByteCharactersOf20000", "add_binlog", "blogs", "param", [] { return repeat("😀", 20000); },
                 binlog, Fate::Refused},
        LongText{"BackslashesInObjectAndParam", "add_binlog", "blogs", "param",
                 [] { return std::string(20000, '\\'); },
                 [](const char *p) { return static_cast<long long>(add_binlog(p, "a", p)); }, Fate::Refused},
        LongText{"StatementOfExactlyTheRoom", "add_binlog", "blogs", "param",
                 [] { return std::string(kBinlogRoom, 'x'); }, binlog, Fate::Stored},
        LongText{"StatementOneCharacterOver", "add_binlog", "blogs", "param",
                 [] { return std::string(kBinlogRoom + 1, 'x'); }, binlog, Fate::Refused},
        LongText{"EscapedStatementAtTheRoom", "add_binlog", "blogs", "param",
                 [] { return std::string(kBinlogRoom / 2, '\''); }, binlog, Fate::Stored},
        LongText{"EscapedStatementOverTheRoom", "add_binlog", "blogs", "param",
                 [] { return std::string(kBinlogRoom / 2 + 1, '\''); }, binlog, Fate::Refused},
        LongText{"BothCopyPathsOf20000Quotes", "add_scplog", "scplogs", "src_file_path",
                 [] { return std::string(20000, '\''); },
                 [](const char *p) { return static_cast<long long>(add_scplog(7, 1, 2, 3, p, p, 4)); },
                 Fate::Refused},
        LongText{"StatusOf20500Quotes", "update_scplog", "scplogs", "status", [] { return std::string(20500, '\''); },
                 [](const char *p) { return update_scplog(7, p), 0LL; }, Fate::Refused},
        LongText{"StatusOf20000IntoItsNarrowColumn", "update_gwactivity_userstatus", "gwactivity_logs", "status",
                 [] { return std::string(20000, 's'); },
                 [](const char *p) { return update_gwactivity_userstatus(7, 1, p), 0LL; }, Fate::ServerRejects}),
    [](const auto &info) { return std::string(info.param.name); });

// The widest values the callers may pass: addresses of 50 characters,
// ports of 5, a log path of 255, texts as wide as their columns, every one
// of them doubled by escaping, and the extreme numbers.
TEST_F(Activity, LargestLegalValuesAreNeverRefused) {
    // These are the widths named above. Each quote or backslash doubles when escaped, so q4096
    // becomes 8192 characters, yet even two such paths stay below the 40000 that fit in the cases
    // above.
    const std::string q50(50, '\''), b50(50, '\\'), q5(5, '\''), b5(5, '\\'), q64(64, '\''), b64(64, '\\'),
        q255(255, '\''), q4096(4096, '\''), b4096(4096, '\\'), b255(255, '\\');
    my_ulonglong gw = 0, sv = 0, sc = 0, sh = 0;
    int bl = 1;
    std::string err = capture_stderr([&] {
        gw = add_gwactivity(INT_MIN, q50.c_str(), q5.c_str(), b50.c_str(), b5.c_str());
        // ULLONG_MAX, INT_MIN and INT_MAX must reach the columns in full decimal.
        sv = add_serveractivity(ULLONG_MAX, INT_MIN, INT_MAX, q64.c_str());
        sc = add_scplog(ULLONG_MAX, INT_MIN, INT_MAX, INT_MIN, q4096.c_str(), b4096.c_str(), ULONG_MAX);
        sh = begin_sshlog(ULLONG_MAX, INT_MIN, INT_MAX, q64.c_str(), b64.c_str(), q255.c_str(), INT_MIN, b64.c_str());
        bl = add_binlog(q255.c_str(), b255.c_str(), q255.c_str());
        update_gwactivity_userstatus(7, INT_MIN, q64.c_str());
        update_serveractivity_status(7, b64.c_str());
        update_scplog(7, q64.c_str());
    });
    EXPECT_EQ(err.find("refused"), std::string::npos) << err.substr(0, 1000);
    EXPECT_EQ(err.find("failed"), std::string::npos) << err.substr(0, 1000);
    // ASSERT stops the test here, because the checks below look up rows by these ids.
    ASSERT_NE(gw, 0u);
    ASSERT_NE(sv, 0u);
    ASSERT_NE(sc, 0u);
    ASSERT_NE(sh, 0u);
    EXPECT_EQ(bl, 0);
    const std::string g = std::to_string(gw), v = std::to_string(sv), c = std::to_string(sc), h = std::to_string(sh);
    EXPECT_EQ(value("gwactivity_logs", "uid", g), "-2147483648");
    EXPECT_EQ(value("gwactivity_logs", "remote_ip", g), q50);
    EXPECT_EQ(value("gwactivity_logs", "remote_port", g), q5);
    EXPECT_EQ(value("gwactivity_logs", "local_ip", g), b50);
    EXPECT_EQ(value("gwactivity_logs", "local_port", g), b5);
    EXPECT_EQ(value("serveractivity_logs", "gwactivity_id", v), "18446744073709551615");
    EXPECT_EQ(value("serveractivity_logs", "type", v), q64);
    EXPECT_EQ(value("scplogs", "src_file_path", c), q4096);
    EXPECT_EQ(value("scplogs", "dst_file_path", c), b4096);
    EXPECT_EQ(value("scplogs", "bytes", c), "18446744073709551615");
    EXPECT_EQ(value("sshlogs", "file", h), q255);
    EXPECT_EQ(value("sshlogs", "ssh_user", h), q64);
    EXPECT_EQ(value("sshlogs", "encryption", h), "-2147483648");
    EXPECT_EQ(value("blogs", "action", kNewRow), b255);
    EXPECT_EQ(value("gwactivity_logs", "status", "7"), q64);
    EXPECT_EQ(value("serveractivity_logs", "status", "7"), b64);
    EXPECT_EQ(value("scplogs", "status", "7"), q64);
}

// ---- the translated status ----

TEST_F(Activity, GatewayStatusIsTheCatalogueTranslationServerStatusStaysFixed) {
    // A catalogue that translates "FAILED" and the query-failure message. cat.use() runs only in
    // the child, so the translation does not leak into the parent's later tests.
    bvtest::Catalogue cat({{"FAILED", "FEHLGESCHLAGEN"},
                           {"Query failed (%s): Error %d: %s\n", "Abfrage fehlgeschlagen (%s): Fehler %d: %s\n"}});
    ASSERT_TRUE(cat.ok()) << cat.error();
    // Dropping blogs makes add_binlog fail, so the translated failure message can be checked.
    db_.sql("DROP TABLE `ac_blogs`");
    auto r = bvtest::run_child([&] {
        cat.use();
        my_ulonglong gw = add_gwactivity(1, "192.0.2.1", "1", "192.0.2.2", "22");
        my_ulonglong sv = add_serveractivity(gw, 2, 3, "ssh");
        int bl = add_binlog("o", "a", "p");
        std::printf("%llu %llu %d\n", gw, sv, bl);
    });
    ASSERT_EQ(r.status, 0) << r.err;
    // Both creating calls get id 9, their tables' first insert, and add_binlog returns -1 because
    // its table is gone.
    EXPECT_EQ(r.out, "9 9 -1\n");
    // The gateway row stores the translated status text, while the server activity row keeps
    // "FAILED".
    EXPECT_EQ(value("gwactivity_logs", "status", "9"), "FEHLGESCHLAGEN");
    EXPECT_EQ(value("serveractivity_logs", "status", "9"), "FAILED");
    EXPECT_NE(r.err.find("VALUES ('1', '192.0.2.1', '1', '192.0.2.2', '22', 'FEHLGESCHLAGEN', NOW())"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Abfrage fehlgeschlagen (INSERT INTO `ac_blogs` (`object`, `action`, `param`) VALUES "
                         "('o','a','p')): Fehler 1146: "),
              std::string::npos)
        << r.err;
}

}  // namespace
