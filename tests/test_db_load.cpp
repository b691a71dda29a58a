// The database operations under load, the way a busy gateway runs them: 50
// processes at once, 200 mixed calls each (activity records with their
// updates, the authentication log, settings and server loads, lookups,
// account updates replicated to the cluster peer), against a main server
// and a peer of the test's own. Afterwards every row is checked against
// what each process wrote down, every replicated change is looked for on
// the peer (or in the queue), and the main server's connection count must
// be back where it started while the processes are still alive.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brivane/libbvl.h"
#include "support/cluster.h"
#include "support/db.h"
#include "support/netsandbox.h"
#include "support/process.h"
#include "support/workload.h"

namespace {

using Strings = std::vector<std::string>;
using bvtest::Trail;

constexpr int kProcs = 50;
constexpr int kCalls = 200;
constexpr const char *kPrefix = "ld_";

// head followed by n (appended to a named string: GCC 12 misreads a
// literal joined in front of a temporary at -O3).
std::string numbered(const char *head, int n) {
    std::string s = head;
    s += std::to_string(n);
    return s;
}

// Failures after which the peer gave no answer for a statement (the
// client's own errors, a shutting-down server, a killed connection or
// statement): only then may a change be both on the peer and queued.
bool lost_answer(int err) { return (err >= 2000 && err <= 2999) || err == 1053 || err == 1927 || err == 1317; }

// The error numbers of the "Remote query failed (<statement>): Error N: "
// lines of a trace, by statement.
std::multimap<std::string, int> remote_failures(const std::string &err) {
    std::multimap<std::string, int> out;
    const std::string head = "Remote query failed (";
    for (std::size_t at = 0; (at = err.find(head, at)) != std::string::npos;) {
        std::size_t end = err.find('\n', at);
        std::string line = err.substr(at + head.size(), end - at - head.size());
        std::size_t e = line.rfind("): Error ");
        if (e != std::string::npos) out.emplace(line.substr(0, e), std::atoi(line.c_str() + e + 9));
        at = end == std::string::npos ? err.size() : end;
    }
    return out;
}

struct RunResult {
    std::vector<bvtest::Result> results;
    std::vector<Trail> trails;
    double seconds = 0;  // from the common start to the last process done
    int connections_before = 0, connections_after = 0;
    std::string leftover;  // the server's connection list when they differ
    // the same on the peer, when it runs throughout
    int peer_before = -1, peer_after = -1;
    std::string peer_leftover;
};

class Load : public ::testing::Test {
protected:
    Load() {
        db_.mirror_on(peer_.server());
        bvtest::populate(db_, {peer_.server()}, kProcs);
        db_.fill_config(my_config);
        db_.cluster(peer_.port());
    }

    bvtest::OwnServer main_, peer_;
    bvtest::TestDb db_{main_.server(), kPrefix};
    bvtest::TempDir dir_;

    // Runs the processes; while they run, during() is called in this
    // process. Each process, once done, waits until the connection count
    // has been taken, so that a connection it left open would still count.
    RunResult run(const std::function<void()> &during) {
        RunResult out;
        out.connections_before = bvtest::connections(main_.server());
        if (!during) out.peer_before = bvtest::connections(peer_.server());
        int done[2], release[2];
        // close-on-exec: a server started meanwhile must not hold them
        if (::pipe2(done, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        const auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        std::vector<std::unique_ptr<bvtest::Child>> kids;
        for (int p = 0; p < kProcs; ++p) {
            const std::string log = dir_.file(numbered("p", p));
            kids.push_back(std::make_unique<bvtest::Child>([&, p, log] {
                ::close(done[0]);
                ::close(release[1]);
                ::alarm(280);  // a hang ends as SIGALRM, never as a stuck test
                bvtest::Ctx ctx;
                ctx.p = p;
                ctx.log = std::fopen(log.c_str(), "w");
                std::this_thread::sleep_until(start);
                const int fds = bvtest::open_fds();
                bvtest::run_mix(ctx, kCalls, true);
                if (bvtest::open_fds() != fds)
                    ctx.line("BAD descriptors %d before the calls, %d after", fds, bvtest::open_fds());
                char one = 1;
                if (::write(done[1], &one, 1) != 1) ctx.line("BAD cannot report done");
                while (::read(release[0], &one, 1) > 0) {
                }
                std::fclose(ctx.log);
            }));
        }
        ::close(done[1]);
        ::close(release[0]);
        if (during) during();
        // all done (or gone)
        int seen = 0;
        while (seen < kProcs) {
            pollfd pf{done[0], POLLIN, 0};
            if (::poll(&pf, 1, 300 * 1000) <= 0) break;
            char buf[64];
            ssize_t n = ::read(done[0], buf, sizeof buf);
            if (n <= 0) break;
            seen += static_cast<int>(n);
        }
        out.seconds = bvtest::seconds_since(start);
        // the server closes a connection a little after its client did
        for (int i = 0; i < 100; ++i) {
            out.connections_after = bvtest::connections(main_.server());
            if (out.connections_after == out.connections_before) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (out.connections_after != out.connections_before) out.leftover = bvtest::connection_list(main_.server());
        for (int i = 0; i < 100 && out.peer_before >= 0; ++i) {
            out.peer_after = bvtest::connections(peer_.server());
            if (out.peer_after == out.peer_before) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (out.peer_after != out.peer_before) out.peer_leftover = bvtest::connection_list(peer_.server());
        ::close(release[1]);
        ::close(done[0]);
        for (auto &k : kids) out.results.push_back(k->wait());
        for (int p = 0; p < kProcs; ++p) out.trails.push_back(bvtest::read_trail(dir_.file(numbered("p", p))));
        return out;
    }

    // Every process ended well, no reader saw a wrong value, no descriptor
    // or connection was left open, every row is there once, as written,
    // under the identifier its call returned.
    void expect_common(const RunResult &r) {
        EXPECT_EQ(r.connections_after, r.connections_before) << "connections left open:\n" << r.leftover;
        EXPECT_EQ(r.peer_after, r.peer_before) << "connections left open on the peer:\n" << r.peer_leftover;
        std::map<std::string, int> calls;
        for (int p = 0; p < kProcs; ++p) {
            SCOPED_TRACE(numbered("process ", p));
            const bvtest::Result &res = r.results[static_cast<std::size_t>(p)];
            EXPECT_EQ(res.signal, 0);
            EXPECT_EQ(res.status, 0) << res.out << res.err.substr(res.err.size() > 3000 ? res.err.size() - 3000 : 0);
            EXPECT_EQ(r.trails[static_cast<std::size_t>(p)].bad, Strings{});
            EXPECT_EQ(bvtest::leaked(res.err, {my_config.db_pass}), Strings{});
            EXPECT_EQ(res.err.find("Query failed"), std::string::npos);
            EXPECT_EQ(res.err.find("Result failed"), std::string::npos);
            int n = 0;
            for (const auto &[op, k] : r.trails[static_cast<std::size_t>(p)].calls) {
                calls[op] += k;
                n += k;
            }
            EXPECT_EQ(n, kCalls);
            for (const Trail::Call &c : r.trails[static_cast<std::size_t>(p)].sequence) {
                const std::string failed = bvtest::operation(c.op).failed;
                if (failed != "-" && !failed.empty()) {
                    EXPECT_NE(c.result, failed) << c.op << " failed";
                }
            }
        }
        for (const bvtest::Op &op : bvtest::operations()) EXPECT_GT(calls[op.name], 0) << op.name << " never ran";
        expect_rows(r);
    }

    void expect_rows(const RunResult &r) {
        // identifiers: non-zero, distinct, exactly the rows of their table
        std::map<std::string, std::vector<unsigned long long>> ids;
        for (const Trail &t : r.trails)
            for (const auto &[table, v] : t.ids) ids[table].insert(ids[table].end(), v.begin(), v.end());
        for (const char *table : {"gwactivity_logs", "serveractivity_logs", "scplogs", "sshlogs"}) {
            SCOPED_TRACE(table);
            std::vector<unsigned long long> mine = ids[table];
            EXPECT_FALSE(mine.empty());
            std::sort(mine.begin(), mine.end());
            EXPECT_EQ(std::adjacent_find(mine.begin(), mine.end()), mine.end()) << "an identifier returned twice";
            EXPECT_EQ(std::count(mine.begin(), mine.end(), 0ULL), 0);
            std::vector<unsigned long long> stored;
            for (const bvtest::Row &row : db_.rows("SELECT `id` FROM `" + db_.table(table) + "` ORDER BY `id`"))
                stored.push_back(std::stoull(row.at(0).value_or("0")));
            EXPECT_EQ(stored, mine) << "rows lost or rows of no call";
        }
        // each row as its calls wrote it: all rows of a table at once,
        // found by the column a call names it by
        std::map<std::string, std::map<std::vector<std::string>, std::map<std::string, std::string>>> by_table;
        for (const Trail &t : r.trails)
            for (const auto &[key, cols] : t.rows)
                for (const auto &[c, v] : cols) by_table[key[0]][key][c] = v;
        std::size_t checked = 0;
        for (const auto &[table, expect] : by_table) {
            SCOPED_TRACE(table);
            std::set<std::string> columns = {"id"};
            for (const auto &[key, cols] : expect) {
                columns.insert(key[1]);
                for (const auto &[c, v] : cols) columns.insert(c);
            }
            std::string list;
            for (const std::string &c : columns) list += (list.empty() ? "`" : ", `") + c + "`";
            const Strings names(columns.begin(), columns.end());
            std::map<std::pair<std::string, std::string>, std::vector<std::map<std::string, std::string>>> index;
            const bvtest::Rows all = db_.rows("SELECT " + list + " FROM `" + db_.table(table) + "`");
            for (const bvtest::Row &row : all) {
                std::map<std::string, std::string> m;
                for (std::size_t i = 0; i < names.size(); ++i) m[names[i]] = row.at(i).value_or("NULL");
                for (const std::string &c : names) index[{c, m[c]}].push_back(m);
            }
            if (table == "blogs" || table == "authlogs") {
                EXPECT_EQ(all.size(), expect.size()) << "rows lost or rows of no call";
            }
            // a row named by its identifier (an I line and the updates)
            // has the last word on the columns its updates set
            std::map<std::pair<std::string, std::string>, std::set<std::string>> updated;
            for (const auto &[key, cols] : expect)
                if (key[1] == "id")
                    for (const auto &[c, v] : cols)
                        for (const auto &[other, w] : cols) updated[{c, v}].insert(other);
            for (const auto &[key, cols] : expect) {
                const auto &found = index[{key[1], key[2]}];
                ASSERT_EQ(found.size(), 1u) << key[1] << "=" << key[2];
                const std::set<std::string> &later = updated[{key[1], key[2]}];
                for (const auto &[c, v] : cols) {
                    if (key[1] == "id" || !later.count(c)) {
                        EXPECT_EQ(found[0].at(c), v) << key[1] << "=" << key[2] << ": " << c;
                    }
                }
                ++checked;
            }
        }
        std::printf("rows checked: %zu\n", checked);
    }

    // The replicated changes of process p, in call order.
    static Strings replicated(const RunResult &r, int p) { return r.trails[static_cast<std::size_t>(p)].replicated; }

    // The keys of a list that belong to process p (its user's changes and
    // its tagged ones), in list order.
    static Strings mine(const Strings &all, const Strings &expected) {
        std::set<std::string> own(expected.begin(), expected.end());
        Strings out;
        for (const std::string &k : all)
            if (own.count(k)) out.push_back(k);
        return out;
    }
};

// The peer up all the time: each change on the main server and on the
// peer exactly once, in each process's order; nothing queued.
TEST_F(Load, FiftyProcessesWithThePeerUp) {
    RunResult r = run(nullptr);
    expect_common(r);
    const Strings local = bvtest::applied(db_, main_.server()), peer = bvtest::applied(db_, peer_.server());
    std::size_t total = 0;
    for (int p = 0; p < kProcs; ++p) {
        SCOPED_TRACE(numbered("process ", p));
        const Strings expected = replicated(r, p);
        total += expected.size();
        EXPECT_EQ(mine(local, expected), expected);
        EXPECT_EQ(mine(peer, expected), expected);
        EXPECT_EQ(r.results[static_cast<std::size_t>(p)].err.find("Remote query failed"), std::string::npos);
    }
    EXPECT_EQ(local.size(), total);
    EXPECT_EQ(peer.size(), total);
    EXPECT_EQ(db_.queue(), Strings{});
    EXPECT_EQ(db_.value("SELECT `value` FROM `ld_settings` WHERE `name`='local_changes'"), "N");
    std::printf("%d processes x %d calls in %.1f s (%.0f calls/s), %zu replicated changes\n", kProcs, kCalls,
                r.seconds, kProcs * kCalls / r.seconds, total);
}

// The peer shut down while the processes run, and started again later:
// each process's changes reach the peer up to a point and wait in the
// queue from there on, in call order, none lost. A change is on both
// sides only when its process's trace shows that the peer's answer for it
// was lost (the peer may then have applied it).
TEST_F(Load, FiftyProcessesWhileThePeerStopsAndComesBack) {
    bool stopped = false, restarted = false;
    RunResult r = run([&] {
        const auto begin = std::chrono::steady_clock::now();
        auto count = [&](const bvtest::Server &s) {
            return std::stoi(db_.rows_on(s, "SELECT COUNT(*) FROM `ld_applied`").at(0).at(0).value_or("0"));
        };
        while (count(peer_.server()) < 600 && bvtest::seconds_since(begin) < 120)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        peer_.stop();
        stopped = true;
        while (count(main_.server()) < 1800 && bvtest::seconds_since(begin) < 180)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        peer_.start();
        restarted = true;
    });
    EXPECT_TRUE(stopped && restarted);
    expect_common(r);
    const Strings local = bvtest::applied(db_, main_.server()), peer = bvtest::applied(db_, peer_.server());
    const Strings queue = db_.queue();
    Strings queued;
    for (const std::string &q : queue) {
        queued.push_back(bvtest::queued_key(q, kPrefix));
        EXPECT_FALSE(queued.back().empty()) << "a queued statement of no call: " << q;
    }
    std::size_t total = 0, twice = 0;
    for (int p = 0; p < kProcs; ++p) {
        SCOPED_TRACE(numbered("process ", p));
        const Strings all = replicated(r, p);
        total += all.size();
        EXPECT_EQ(mine(local, all), all);
        const Strings on_peer = mine(peer, all), waiting = mine(queued, all);
        const std::size_t a = on_peer.size(), b = all.size() - std::min(all.size(), waiting.size());
        EXPECT_EQ(on_peer, Strings(all.begin(), all.begin() + static_cast<long>(std::min(a, all.size()))));
        EXPECT_EQ(waiting, Strings(all.begin() + static_cast<long>(std::min(b, all.size())), all.end()));
        EXPECT_LE(b, a) << "changes lost";
        // the statements the peer gave no answer for, and those it refused
        std::set<std::string> no_answer;
        for (const auto &[stmt, err] : remote_failures(r.results[static_cast<std::size_t>(p)].err)) {
            EXPECT_TRUE(lost_answer(err)) << "the peer refused " << stmt << " (error " << err << ")";
            no_answer.insert(bvtest::queued_key(stmt, kPrefix));
        }
        if (a == b + 1) {
            ++twice;
            EXPECT_TRUE(no_answer.count(all[b])) << all[b] << " is on both sides without a lost answer";
        } else {
            EXPECT_EQ(a, b) << "changes on both sides";
        }
    }
    EXPECT_EQ(local.size(), total);
    EXPECT_EQ(peer.size() + queue.size(), total + twice);
    EXPECT_GE(peer.size(), 600u) << "the peer stopped too early";
    EXPECT_FALSE(queue.empty()) << "nothing was queued while the peer was down";
    EXPECT_EQ(db_.value("SELECT `value` FROM `ld_settings` WHERE `name`='local_changes'"), "Y");
    std::printf("%d processes x %d calls in %.1f s (%.0f calls/s), %zu replicated changes: %zu on the peer, %zu "
                "queued, %zu on both after a lost answer\n",
                kProcs, kCalls, r.seconds, kProcs * kCalls / r.seconds, total, peer.size(), queue.size(), twice);
}

}  // namespace
