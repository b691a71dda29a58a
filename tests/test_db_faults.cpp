// Every database operation when the database fails it: the account is
// refused, the schema refuses a statement, the server is read-only, the
// main server is killed in the middle of a load and started again, the
// connection is cut in the middle of a result, and a cluster peer is only
// half alive. Each operation must end as its
// description says for a failed connection or statement (the process
// ends with the general message and status 1, or the call returns its
// failure result with the report on standard error), leave nothing half
// done in either database, never crash and never hang past the client
// library's time-outs.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "brivane/config.h"
#include "brivane/libbvl.h"
#include "support/cluster.h"
#include "support/db.h"
#include "support/netsandbox.h"
#include "support/process.h"
#include "support/workload.h"

namespace {

using Strings = std::vector<std::string>;
using bvtest::Op;
using bvtest::Policy;
using bvtest::Trail;
using bvtest::with_prefix;

constexpr const char *kGeneral = "An error occurred. Please contact administrator.";

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// What a database holds: a checksum of every table, on this server and on
// the peer's copy, and the queue.
std::string state(const bvtest::TestDb &db, const bvtest::Server &home, const bvtest::Server &peer) {
    std::string out;
    for (const bvtest::Server &s : {home, peer}) {
        const bvtest::Rows tables = db.rows_on(
            s, "SELECT GROUP_CONCAT(CONCAT('`', TABLE_NAME, '`') ORDER BY TABLE_NAME) FROM information_schema.TABLES "
               "WHERE TABLE_SCHEMA=DATABASE()");
        for (const bvtest::Row &r : db.rows_on(s, "CHECKSUM TABLE " + tables.at(0).at(0).value_or("")))
            out += r.at(0).value_or("") + "=" + r.at(1).value_or("NULL") + "\n";
        out += "--\n";
    }
    return out;
}

// One operation in a child process of its own, as process 0 of a run, on
// the rows made by populate() and one activity row of each kind.
struct Outcome {
    bvtest::Result r;
    Trail trail;
    std::string result;  // what the call returned, empty when it did not
};

Outcome call_alone(const Op &op) {
    bvtest::TempDir dir;
    const std::string log = dir.file("log");
    Outcome o;
    o.r = bvtest::run_child([&] {
        bvtest::Ctx ctx;
        ctx.gw = ctx.sa = ctx.sc = ctx.sl = 1;
        ctx.log = std::fopen(log.c_str(), "w");
        bvtest::become(ctx);
        ctx.line("B 0 %s -1", op.name);
        const std::string result = op.call(ctx);
        ctx.line("E 0 %s -1 %s", op.name, result.c_str());
    });
    o.trail = bvtest::read_trail(log);
    if (!o.trail.sequence.empty() && o.trail.sequence.back().returned) o.result = o.trail.sequence.back().result;
    return o;
}

const char *const kActivityRows[] = {
    "INSERT INTO `{p}gwactivity_logs` (`id`, `uid`, `status`) VALUES (1, 1, 'FAILED')",
    "INSERT INTO `{p}serveractivity_logs` (`id`, `gwactivity_id`, `status`) VALUES (1, 1, 'FAILED')",
    "INSERT INTO `{p}scplogs` (`id`, `gwactivity_id`, `status`) VALUES (1, 1, 'Started')",
    "INSERT INTO `{p}sshlogs` (`id`, `serveractivity_id`, `status`) VALUES (1, 1, 'begin')",
};

// A gateway database on a server (with its copy on the shared cluster
// peer, the link marked up) and the library configured to reach it.
class Gateway {
public:
    // users: as many as the processes that will run; activity: one row of
    // each activity table (id 1) for the updating calls of a single call
    Gateway(const bvtest::Server &home, const std::string &prefix, int users = 1, bool activity = true)
        : home_(home), db_(home, prefix) {
        db_.mirror_on(peer_);
        bvtest::populate(db_, {peer_}, users);
        if (activity)
            for (const char *row : kActivityRows) db_.sql(with_prefix(row, prefix));
        db_.cluster(peer_.port);
        db_.fill_config(my_config);
    }
    bvtest::TestDb &db() { return db_; }
    std::string state() const { return ::state(db_, home_, peer_); }
    const bvtest::Server &peer() const { return peer_; }

private:
    bvtest::Server home_, peer_ = bvtest::peer_server();
    bvtest::TestDb db_;
};

// The report a failed statement of op leaves on standard error.
std::string statement_report(const Op &op) {
    if (std::strcmp(op.name, "load_settings") == 0) return "load_settings(): Query failed (";
    if (std::strcmp(op.name, "load_ldapsettings") == 0) return "load_ldapsettings(): Query failed (";
    return "Query failed (";
}

// An outcome as op's policy wants it, after a failure reported with
// report (and, where the report carries it, the error text detail).
void expect_policy(const Outcome &o, const Op &op, Policy policy, const std::string &report, const std::string &detail) {
    const bvtest::Result &r = o.r;
    EXPECT_EQ(r.signal, 0);
    EXPECT_TRUE(has(r.err, report)) << r.err.substr(0, 3000);
    EXPECT_TRUE(has(r.err, detail)) << r.err.substr(0, 3000);
    if (policy == Policy::Ends) {
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(o.trail.open_op, op.name) << "the process did not end inside the call";
        EXPECT_TRUE(has(r.out, kGeneral)) << r.out;
    } else {
        EXPECT_EQ(r.status, 0) << r.out << r.err.substr(0, 3000);
        EXPECT_EQ(o.result, op.failed);
        // the SSH user loader shows the general notice and goes on
        EXPECT_EQ(has(r.out, kGeneral), std::strcmp(op.name, "load_ssh_user") == 0) << r.out;
    }
    EXPECT_EQ(o.trail.bad, Strings{});
}

// ---- the account refused ----

TEST(Faults, AccountRefusedEveryOperationAsDescribed) {
    Gateway g(bvtest::main_server(), "fa_");
    const std::string wrong = "wrong-" + bvtest::text_of(12, 'w'), right = my_config.db_pass;
    std::snprintf(my_config.db_pass, sizeof my_config.db_pass, "%s", wrong.c_str());
    const std::string before = g.state();
    for (const Op &op : bvtest::operations()) {
        SCOPED_TRACE(op.name);
        Outcome o = call_alone(op);
        expect_policy(o, op, op.connect, "Failed to connect to database: Error: Access denied for user '",
                      "(using password: YES)");
        if (std::strcmp(op.name, "load_clsettings") == 0) {
            EXPECT_TRUE(has(o.r.err, "load_clsettings(): db connect failed\n"));
        }
        EXPECT_EQ(bvtest::leaked(o.r.err + o.r.out, {wrong, right}), Strings{});
    }
    EXPECT_EQ(g.state(), before);
}

// A replicated change whose cluster settings cannot be read for the
// refused account: nothing reaches either side.
TEST(Faults, AccountRefusedReplicationDoesNothing) {
    Gateway g(bvtest::main_server(), "fr_");
    std::snprintf(my_config.db_pass, sizeof my_config.db_pass, "%s", "wrong-password");
    const std::string before = g.state();
    bvtest::Result r = bvtest::run_child([] { update_remote("UPDATE `fr_users` SET `priv`='9' WHERE `id`='1'"); });
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(bvtest::in_order(r.err, {"Failed to connect to database: Error: Access denied for user '",
                                         "load_clsettings(): db connect failed\n", "Cannot get remote_ip\n"}))
        << r.err;
    EXPECT_EQ(g.state(), before);
}

// ---- a statement the schema refuses ----

TEST(Faults, StatementRefusedBySchemaEveryOperationAsDescribed) {
    Gateway g(bvtest::main_server(), "fs_");
    const std::string before = g.state();
    for (const Op &op : bvtest::operations()) {
        SCOPED_TRACE(op.name);
        const bool table = std::strncmp(op.break_sql, "RENAME TABLE", 12) == 0;
        g.db().sql(with_prefix(op.break_sql, "fs_"));
        Outcome o = call_alone(op);
        g.db().sql(with_prefix(op.mend_sql, "fs_"));
        const bool own_wording = statement_report(op) != "Query failed (";
        const std::string detail = own_wording ? (table ? "doesn't exist" : "Unknown column")
                                               : (table ? "): Error 1146: " : "): Error 1054: ");
        expect_policy(o, op, op.statement, statement_report(op), detail);
        // a failed change is never handed to replication
        EXPECT_FALSE(has(o.r.err, "FUNCTION update_remote(")) << op.name;
    }
    EXPECT_EQ(g.state(), before);
}

// ---- a read-only server ----

TEST(Faults, ReadOnlyServerRefusesEveryChangeAndServesEveryRead) {
    bvtest::OwnServer own;
    Gateway g(own.server(), "fo_");
    const std::string pass = "limited-" + bvtest::text_of(10, 'l');
    g.db().sql("CREATE USER 'bvlimited'@'localhost' IDENTIFIED BY '" + pass + "'");
    g.db().sql("GRANT SELECT, INSERT, UPDATE, DELETE ON `" + g.db().name() + "`.* TO 'bvlimited'@'localhost'");
    g.db().sql("SET GLOBAL read_only=1");
    std::snprintf(my_config.db_user, sizeof my_config.db_user, "%s", "bvlimited");
    std::snprintf(my_config.db_pass, sizeof my_config.db_pass, "%s", pass.c_str());
    const std::string before = g.state();
    for (const Op &op : bvtest::operations()) {
        SCOPED_TRACE(op.name);
        Outcome o = call_alone(op);
        if (op.writes) {
            expect_policy(o, op, op.statement, "Query failed (", "): Error 1290: ");
            EXPECT_FALSE(has(o.r.err, "FUNCTION update_remote(")) << op.name;
        } else {
            EXPECT_EQ(o.r.status, 0) << o.r.out << o.r.err.substr(0, 3000);
            EXPECT_EQ(o.r.signal, 0);
            EXPECT_FALSE(o.result.empty());
            EXPECT_NE(o.result, op.failed);
            EXPECT_EQ(o.trail.bad, Strings{});
            EXPECT_FALSE(has(o.r.err, "failed (")) << o.r.err.substr(0, 3000);
        }
        EXPECT_EQ(bvtest::leaked(o.r.err + o.r.out, {pass}), Strings{});
    }
    EXPECT_EQ(g.state(), before);
    g.db().sql("SET GLOBAL read_only=0");
}

// ---- the main server killed in the middle of the load ----

// A call's part of standard error.
std::string part(const bvtest::Result &r, const Trail::Call &c) {
    if (c.from < 0) return {};
    const std::size_t from = static_cast<std::size_t>(c.from);
    const std::size_t to = c.to < 0 ? r.err.size() : static_cast<std::size_t>(c.to);
    return from <= to && to <= r.err.size() ? r.err.substr(from, to - from) : std::string{};
}

// Which statement of a call failed (1 for the first it ran): the number
// of statements it traced up to its first failure report.
int statement_number(const std::string &text) {
    const std::size_t failed = text.find("failed (");
    int n = 0;
    for (std::size_t at = 0; (at = text.find("): Query: ", at)) != std::string::npos && at < failed; ++at) ++n;
    return n;
}

bool connection_lost(const std::string &text) {
    return has(text, "Can't connect") || has(text, "Lost connection") || has(text, "gone away") ||
           has(text, "Error 2013") || has(text, "Error 2006") || has(text, "Error 2002");
}

TEST(Faults, MainServerKilledMidLoadAndStartedAgain) {
    constexpr int kProcs = 20, kCalls = 120;
    // every acknowledged commit survives the kill
    bvtest::OwnServer own({"--innodb-flush-log-at-trx-commit=2"});
    Gateway g(own.server(), "fk_", kProcs, false);
    bvtest::TempDir dir;
    auto log_of = [&](int p) {
        std::string s = "p";
        s += std::to_string(p);
        return dir.file(s);
    };
    const auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    std::vector<std::unique_ptr<bvtest::Child>> kids;
    for (int p = 0; p < kProcs; ++p)
        kids.push_back(std::make_unique<bvtest::Child>([&, p] {
            ::alarm(90);  // a hang ends as SIGALRM
            bvtest::Ctx ctx;
            ctx.p = p;
            ctx.log = std::fopen(log_of(p).c_str(), "w");
            std::this_thread::sleep_until(start);
            bvtest::run_mix(ctx, kCalls, false);
        }));
    // kill it once the processes are well under way
    const std::string count = "SELECT COUNT(*) FROM `fk_applied`";
    while (std::stoi(g.db().rows(count).at(0).at(0).value_or("0")) < 150 && bvtest::seconds_since(start) < 60)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    own.kill();
    const auto killed = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    own.start();
    std::vector<bvtest::Result> results;
    for (auto &k : kids) results.push_back(k->wait());
    const double after_kill = bvtest::seconds_since(killed);

    int ended = 0, failed_calls = 0;
    std::map<std::vector<std::string>, std::map<std::string, std::string>> written;  // rows of calls that succeeded
    std::set<std::vector<std::string>> begun;                                       // every row a call may have made
    std::map<std::vector<std::string>, std::set<std::string>> updated;
    for (int p = 0; p < kProcs; ++p) {
        std::string name = "process ";
        name += std::to_string(p);
        SCOPED_TRACE(name);
        const bvtest::Result &r = results[static_cast<std::size_t>(p)];
        const Trail t = bvtest::read_trail(log_of(p));
        EXPECT_EQ(r.signal, 0) << "crashed or hung: " << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
        EXPECT_EQ(t.bad, Strings{});
        EXPECT_EQ(bvtest::leaked(r.err, {my_config.db_pass}), Strings{});
        ASSERT_FALSE(t.sequence.empty());
        for (const Trail::Call &c : t.sequence) {
            const Op &op = bvtest::operation(c.op);
            const std::string text = part(r, c);
            const bool connect_failed = has(text, "Failed to connect to database: Error: ");
            const bool statement_failed = has(text, "Query failed (") || has(text, "Result failed");
            if (!c.returned) {
                // the process ended inside this call: only as the call's
                // description allows, with its report and the general notice
                ++ended;
                EXPECT_EQ(r.status, 1) << c.op;
                EXPECT_TRUE(has(r.out, kGeneral)) << r.out;
                EXPECT_TRUE(connect_failed || statement_failed) << c.op << ": " << text.substr(0, 2000);
                EXPECT_TRUE(connection_lost(text)) << c.op << ": " << text.substr(0, 2000);
                if (connect_failed) {
                    EXPECT_TRUE(op.connect == Policy::Ends || op.replicated) << c.op;
                }
                if (statement_failed && !connect_failed) {
                    EXPECT_TRUE((op.statement == Policy::Ends && (op.strict_statements == 0 ||
                                                                  statement_number(text) <= op.strict_statements)) ||
                                op.replicated)
                        << c.op << ": " << text.substr(0, 2000);
                }
                continue;
            }
            if (connect_failed || statement_failed) {
                // it returned after a failure: only where its description
                // (or that of replication) says so, with its failure result
                ++failed_calls;
                EXPECT_TRUE(connection_lost(text)) << c.op << ": " << text.substr(0, 2000);
                const bool replication_gave_up = op.replicated && has(text, "Cannot get remote_ip\n");
                if (connect_failed) {
                    EXPECT_TRUE(op.connect == Policy::Returns || replication_gave_up) << c.op;
                }
                if (statement_failed && !replication_gave_up) {
                    if (op.strict_statements > 0 && statement_number(text) > op.strict_statements) {
                        EXPECT_EQ(c.result, op.later_failed) << c.op;  // a later statement: reported, goes on
                    } else {
                        EXPECT_EQ(op.statement, Policy::Returns) << c.op << ": " << text.substr(0, 2000);
                        if (op.failed[0] != '-' || op.failed[1] != '\0') {
                            EXPECT_EQ(c.result, op.failed) << c.op;
                        }
                    }
                }
            }
        }
        EXPECT_TRUE(t.open_op.empty() ? r.status == 0 : r.status == 1) << r.status;
        // what the calls wrote: rows of calls that reported no failure
        // must be there; every row there must come from a call begun
        for (const auto &[key, cols] : t.rows) {
            if (key[1] == "id") {
                for (const auto &[c, v] : cols)
                    for (const auto &[other, w] : cols) updated[{key[0], c, v}].insert(other);
                continue;
            }
            begun.insert(key);
        }
        for (const Trail::Call &c : t.sequence) {
            const std::string text = part(r, c);
            if (!c.returned || has(text, "failed (") || has(text, "Failed to connect") || c.result == "0" ||
                c.result == "-1")
                continue;
            std::string tag = "p";
            tag += std::to_string(p) + "-" + std::to_string(c.j);
            for (const auto &[key, cols] : t.rows)
                if (key[1] != "id" && has(key[2], tag) && key[2].size() >= tag.size() &&
                    key[2].compare(key[2].size() - tag.size(), tag.size(), tag) == 0)
                    written[key] = cols;
            if (c.op == "add_gwactivity")  // named by its uid
                for (const auto &[key, cols] : t.rows)
                    if (key[0] == "gwactivity_logs" && key[1] == "uid" && key[2] == std::to_string(p * 1000 + c.j))
                        written[key] = cols;
        }
    }
    EXPECT_GT(ended + failed_calls, 0) << "the kill hit no call";
    EXPECT_LT(after_kill, 60.0) << "processes ran long after the kill";

    // after the restart: each row whole, of a call that was made; each row
    // of a call that succeeded there
    std::size_t rows_checked = 0;
    const std::map<std::string, std::string> keycol = {{"gwactivity_logs", "uid"}, {"serveractivity_logs", "type"},
                                                       {"scplogs", "dst_file_path"}, {"sshlogs", "mexecid"},
                                                       {"blogs", "object"}, {"authlogs", "reason"}};
    for (const auto &[table, kc] : keycol) {
        SCOPED_TRACE(table);
        std::set<std::string> columns = {kc};
        for (const auto &key : begun)
            if (key[0] == table)
                for (const auto &[c, v] : written.count(key) ? written[key] : std::map<std::string, std::string>{})
                    columns.insert(c);
        // the columns the creating call writes, from any call's lines
        std::map<std::vector<std::string>, std::map<std::string, std::string>> created;
        for (int p = 0; p < kProcs; ++p)
            for (const auto &[key, cols] : bvtest::read_trail(log_of(p)).rows)
                if (key[0] == table && key[1] != "id") {
                    created[key] = cols;
                    for (const auto &[c, v] : cols) columns.insert(c);
                }
        std::string list;
        const Strings names(columns.begin(), columns.end());
        for (const std::string &c : names) list += (list.empty() ? "`" : ", `") + c + "`";
        std::set<std::string> present;
        for (const bvtest::Row &row : g.db().rows("SELECT `id`, " + list + " FROM `" + g.db().table(table) + "`")) {
            std::map<std::string, std::string> m;
            for (std::size_t i = 0; i < names.size(); ++i) m[names[i]] = row.at(i + 1).value_or("NULL");
            const std::vector<std::string> key = {table, kc, m[kc]};
            ASSERT_TRUE(created.count(key)) << "a row of no call: " << kc << "=" << m[kc];
            EXPECT_TRUE(begun.count(key));
            present.insert(m[kc]);
            const std::set<std::string> &later = updated[key];
            for (const auto &[c, v] : created[key])
                if (!later.count(c)) {
                    EXPECT_EQ(m[c], v) << "a partial row: " << kc << "=" << m[kc] << ": " << c;
                }
            ++rows_checked;
        }
        for (const auto &[key, cols] : written)
            if (key[0] == table) {
                EXPECT_TRUE(present.count(key[2])) << "the row of a call that succeeded is lost: " << key[2];
            }
    }
    EXPECT_GT(rows_checked, 0u);
    std::printf("%d processes: %d ended inside a call, %d calls returned a failure, %zu rows checked, done %.1f s "
                "after the kill\n",
                kProcs, ended, failed_calls, rows_checked, after_kill);
}

// ---- a peer that is only half alive ----

// A peer frozen with SIGSTOP: its port still accepts connections (the
// kernel queues them) but nothing answers. The statement queues within
// the probe and the connect time-out.
TEST(Faults, FrozenPeerQueuesWithinTheConnectTimeOut) {
    bvtest::OwnServer own;
    bvtest::ClusterPair pair(own.server(), "fz_");
    pair.db().cluster(own.port());
    own.pause();
    const std::string stmt = pair.mark("frozen");
    const auto t = std::chrono::steady_clock::now();
    std::string err = bvtest::capture_stderr([&] { update_remote(stmt.c_str()); });
    const double took = bvtest::seconds_since(t);
    own.resume();
    EXPECT_LT(took, CHECK_TIMEOUT + 3.0) << err;
    EXPECT_TRUE(bvtest::in_order(err, {"Failed to connect to remote database: Error: ",
                                       "Remote not updating or cannot connect to remote db\n"}))
        << err;
    EXPECT_EQ(pair.db().queue(), Strings{stmt});
    EXPECT_EQ(pair.local_changes(), "Y");
    EXPECT_EQ(pair.peer_marks(), Strings{});
}

// A peer that sends the server's greeting and then never answers the
// login: the connect time-out ends the wait and the statement queues.
class GreetAndStall {
public:
    GreetAndStall() : listener_("127.0.0.1") {
        thread_ = std::thread([this] { serve(); });
    }
    ~GreetAndStall() {
        stop_ = true;
        thread_.join();
        for (int fd : conns_) ::close(fd);
    }
    int port() const { return listener_.port(); }
    int greeted() const { return greeted_; }

private:
    void serve() {
        // protocol 10 greeting: version, thread id, scramble part 1,
        // capabilities (protocol 4.1, secure connection, plugin auth),
        // character set, status, scramble part 2, plugin name
        std::string p;
        p += '\x0a';
        p += std::string("5.5.5-10.11.0-stalling") + '\0';
        p += std::string("\x01\x00\x00\x00", 4);
        p += "abcdefgh";
        p += '\0';
        p += std::string("\xff\xf7", 2);
        p += '\x21';
        p += std::string("\x02\x00", 2);
        p += std::string("\x08\x00", 2);
        p += '\x15';
        p += std::string(10, '\0');
        p += std::string("ijklmnopqrst") + '\0';
        p += std::string("mysql_native_password") + '\0';
        std::string packet;
        packet += static_cast<char>(p.size() & 0xff);
        packet += static_cast<char>((p.size() >> 8) & 0xff);
        packet += '\0';
        packet += '\0';
        packet += p;
        while (!stop_) {
            pollfd pf{listener_.fd(), POLLIN, 0};
            if (::poll(&pf, 1, 100) <= 0) continue;
            int fd = ::accept(listener_.fd(), nullptr, nullptr);
            if (fd < 0) continue;
            conns_.push_back(fd);
            if (::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(packet.size())) ++greeted_;
            // whatever comes back is never answered
        }
    }

    bvtest::Listener listener_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> greeted_{0};
    std::vector<int> conns_;
};

TEST(Faults, PeerThatGreetsAndStallsQueuesWithinTheConnectTimeOut) {
    bvtest::ClusterPair pair(bvtest::peer_server(), "fg_");
    GreetAndStall peer;
    pair.db().cluster(static_cast<unsigned>(peer.port()));
    const std::string stmt = pair.mark("stalled");
    const auto t = std::chrono::steady_clock::now();
    std::string err = bvtest::capture_stderr([&] { update_remote(stmt.c_str()); });
    const double took = bvtest::seconds_since(t);
    EXPECT_GE(peer.greeted(), 2) << "the probe and the client were greeted";
    // the connect time-out covers the whole log-in
    EXPECT_LT(took, CHECK_TIMEOUT + 2.0) << err;
    EXPECT_TRUE(bvtest::in_order(err, {"Failed to connect to remote database: Error: ",
                                       "Remote not updating or cannot connect to remote db\n"}))
        << err;
    EXPECT_EQ(pair.db().queue(), Strings{stmt});
    EXPECT_EQ(pair.local_changes(), "Y");
    std::printf("greeted and stalled: queued after %.1f s\n", took);
}

// ---- rows broken off while they come ----

// A TCP relay to a server that cuts each connection (both ways) once the
// server has sent cut bytes on it: a connection lost in the middle of a
// result, at a byte the test chooses.
class CuttingRelay {
public:
    // The relay runs in a process of its own, not a thread: the calls under
    // test run in forked children, and a fork while a relay thread holds an
    // allocator lock (the sanitizers' among them) leaves the child stuck.
    CuttingRelay(unsigned upstream, std::size_t cut) : listener_("127.0.0.1"), upstream_(upstream), cut_(cut) {
        void *shared = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) throw std::runtime_error("mmap");
        cuts_ = new (shared) std::atomic<int>(0);
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            serve();
            ::_exit(0);
        }
    }
    ~CuttingRelay() {
        ::kill(pid_, SIGKILL);
        int st = 0;
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        ::munmap(cuts_, sizeof(std::atomic<int>));
    }
    int port() const { return listener_.port(); }
    int cuts() const { return cuts_->load(); }

private:
    struct Pair {
        int client = -1, server = -1;
        std::size_t sent = 0;
    };

    static void close_pair(Pair &p) {
        if (p.client >= 0) ::close(p.client);
        if (p.server >= 0) ::close(p.server);
        p.client = p.server = -1;
    }

    static bool send_all(int fd, const char *buf, std::size_t n) {
        while (n > 0) {
            ssize_t w = ::send(fd, buf, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            buf += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }

    void serve() {
        std::vector<char> buf(65536);
        for (;;) {
            std::vector<pollfd> fds = {{listener_.fd(), POLLIN, 0}};
            for (const Pair &p : pairs_) {
                fds.push_back({p.client, static_cast<short>(p.client >= 0 ? POLLIN : 0), 0});
                fds.push_back({p.server, static_cast<short>(p.server >= 0 ? POLLIN : 0), 0});
            }
            if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
            for (std::size_t i = 0; i < pairs_.size(); ++i) {
                Pair &p = pairs_[i];
                if (p.client >= 0 && (fds[1 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR))) {
                    ssize_t n = ::recv(p.client, buf.data(), buf.size(), 0);
                    if (n <= 0 || !send_all(p.server, buf.data(), static_cast<std::size_t>(n))) close_pair(p);
                }
                if (p.server >= 0 && (fds[2 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR))) {
                    ssize_t n = ::recv(p.server, buf.data(), buf.size(), 0);
                    if (n <= 0) {
                        close_pair(p);
                        continue;
                    }
                    std::size_t pass = std::min(static_cast<std::size_t>(n), cut_ - p.sent);
                    if (!send_all(p.client, buf.data(), pass)) close_pair(p);
                    p.sent += pass;
                    if (p.client >= 0 && p.sent >= cut_) {
                        ++*cuts_;
                        close_pair(p);
                    }
                }
            }
            if (fds[0].revents & POLLIN) {
                Pair p;
                p.client = ::accept(listener_.fd(), nullptr, nullptr);
                if (p.client < 0) continue;
                p.server = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(static_cast<uint16_t>(upstream_));
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (p.server < 0 || ::connect(p.server, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
                    close_pair(p);
                    continue;
                }
                pairs_.push_back(p);
            }
        }
    }

    bvtest::Listener listener_;
    unsigned upstream_;
    std::size_t cut_;
    pid_t pid_ = -1;
    std::atomic<int> *cuts_ = nullptr;  // shared with the relay's process
    std::vector<Pair> pairs_;           // the relay's own
};

// Each operation whose rows can be large enough, with a result made large
// (many rows, or one row with a large column), over a connection that is
// cut 32 KiB into what the server sends: the rows break off, and the call
// must end as its description says for rows that cannot be taken, never
// take the rows it got for all of them.
struct BrokenRows {
    const char *op;
    std::vector<const char *> fill;  // statements that make the result large
};

TEST(Faults, RowsBrokenOffEndEachReaderAsARowFailure) {
    const std::vector<BrokenRows> cases = {
        {"load_settings",
         {"INSERT INTO `{p}settings` (`name`, `value`) SELECT 'motd', REPEAT('x', 1000) FROM seq_1_to_400"}},
        {"load_clsettings",
         {"INSERT INTO `{p}settings` (`name`, `value`) SELECT 'node_su', REPEAT('x', 1000) FROM seq_1_to_400"}},
        {"load_preferences",
         {"INSERT INTO `{p}preferences` (`user_id`, `name`, `value`) SELECT 1, CONCAT('filler', `seq`), "
          "REPEAT('x', 1000) FROM seq_1_to_400"}},
        {"load_acl", {"INSERT INTO `{p}usergroup_func_acls` (`usergroup_id`, `func_id`) SELECT 1, 1 FROM seq_1_to_20000"}},
        {"load_cmd_guard_rules",
         {"INSERT INTO `{p}commands` (`name`, `regex`, `hashed`) SELECT CONCAT('filler', `seq`), "
          "REPLACE(TO_BASE64(REPEAT('a', 2900)), '\n', ''), 'N' FROM seq_1_to_100",
          "INSERT INTO `{p}commandgroup_commands` (`commandgroup_id`, `command_id`) SELECT 1, `id` FROM "
          "`{p}commands` WHERE `name` LIKE 'filler%'"}},
        {"load_ldapsettings",
         {"UPDATE `{p}ldap` SET `uris`=REPEAT('u', 60000), `basedn`=REPEAT('b', 60000) WHERE `id`=1"}},
        {"load_server_details", {"UPDATE `{p}servers` SET `ssh_key`=REPEAT('k', 200000) WHERE `id`=1"}},
        {"get_server_by_ip", {"UPDATE `{p}servers` SET `password`=REPEAT('p', 60000) WHERE `id`=1"}},
        {"get_server_by_name", {"UPDATE `{p}servers` SET `password`=REPEAT('p', 60000) WHERE `id`=1"}},
        {"load_ssh_user", {"UPDATE `{p}ssh_users` SET `ssh_private_key`=REPEAT('k', 200000) WHERE `id`=1"}},
    };
    const bvtest::DbServers &servers = bvtest::db_servers();
    for (const BrokenRows &c : cases) {
        SCOPED_TRACE(c.op);
        const Op &op = bvtest::operation(c.op);
        Gateway g(bvtest::main_server(), "fb_");
        for (const char *f : c.fill) g.db().sql(with_prefix(f, "fb_"));
        CuttingRelay relay(servers.main_port, 32 * 1024);
        std::snprintf(my_config.db_host, sizeof my_config.db_host, "%s", "127.0.0.1");
        my_config.db_socket[0] = '\0';
        my_config.db_port = static_cast<unsigned>(relay.port());
        Outcome o = call_alone(op);
        EXPECT_EQ(relay.cuts(), 1) << "the relay did not cut a result";
        const std::string report = std::strcmp(c.op, "load_settings") == 0       ? "load_settings(): Result failed: Error: "
                                   : std::strcmp(c.op, "load_ldapsettings") == 0 ? "load_ldapsettings(): Result failed: Error: "
                                                                                 : "Result failed (";
        expect_policy(o, op, op.statement, report, "Lost connection");
    }
}

}  // namespace
