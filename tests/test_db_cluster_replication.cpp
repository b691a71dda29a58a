// Replication of changes to the cluster peer: a statement runs on the peer
// at once or waits in qlogs. After each call the test looks at both
// databases: the marks table shows what ran where, qlogs what waits, in
// which order, byte for byte. Faults use a peer of the test's own (stopped
// and started), a port that never answers and a listener that accepts and
// never speaks.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "brivane/config.h"
#include "brivane/defines.h"
#include "brivane/libbvl.h"
#include "internal/dbquery.h"
#include "support/cluster.h"
#include "support/db.h"
#include "support/netsandbox.h"
#include "support/process.h"

namespace {

using bvtest::capture_stderr;
using Strings = std::vector<std::string>;

constexpr const char *kGeneral = "An error occurred. Please contact administrator.";
constexpr const char *kQueueing = "Remote not updating or cannot connect to remote db\n";
constexpr const char *kFlagUpdate =
    "update_remote(): Query: UPDATE rp_settings SET `value`='Y' WHERE `name`='local_changes'\n";

std::string insert_line(const std::string &escaped) {
    return "update_remote(): Query: INSERT INTO `rp_qlogs` (`qstring`) VALUES ('" + escaped + "')\n";
}

class Replication : public ::testing::Test {
protected:
    Replication() : Replication(bvtest::peer_server()) {}
    explicit Replication(const bvtest::Server &peer) : pair_(peer, "rp_") {}

    bvtest::ClusterPair pair_;
    bvtest::TestDb &db_ = pair_.db();

    std::string replicate(const std::string &stmt) {
        return capture_stderr([&] { update_remote(stmt.c_str()); });
    }

    // What ran on the peer (marks), what waits here (statements) and the
    // local_changes flag; nothing ever runs on this node's own marks.
    void expect_state(const Strings &on_peer, const Strings &queued, const std::string &flag) {
        EXPECT_EQ(pair_.peer_marks(), on_peer);
        EXPECT_EQ(db_.queue(), queued);
        EXPECT_EQ(pair_.local_changes(), flag);
        EXPECT_EQ(pair_.local_marks(), Strings{});
    }
};

TEST_F(Replication, LinkUpAndPeerAnsweringRunsThereOnly) {
    db_.cluster(pair_.peer().port);
    const std::string stmt = pair_.mark("a");
    std::string err = replicate(stmt);
    expect_state({"a"}, {}, "N");
    const std::string port = std::to_string(pair_.peer().port);
    EXPECT_TRUE(bvtest::in_order(
        err, {"FUNCTION update_remote(query): " + stmt + "\n", "FUNCTION load_clsettings(*cl_settings)\n",
              "FUNCTION connect_database_remote(*mysql, remote_dbhost, remote_dbport): 127.0.0.1, " + port + "\n",
              "tcp_connect: 127.0.0.1:" + port + ", 5\n", "Updated remote db\n"}));
    EXPECT_EQ(err.find(kQueueing), std::string::npos) << err;
}

TEST_F(Replication, StatementHelperHandsChangesToTheReceiverInstalledAtLoad) {
    db_.cluster(pair_.peer().port);
    std::string err = capture_stderr([&] {
        bv::Db db(1);
        ASSERT_TRUE(db);
        bv::Statement st(db, "test_change");
        st.add("INSERT INTO `rp_marks` (`v`) VALUES ('");
        st.escape("via the helper");
        st.add("')");
        ASSERT_EQ(db.exec(st), bv::Status::Ok);
        db.close();
        bv::replicate(st);
    });
    EXPECT_EQ(pair_.local_marks(), Strings{"via the helper"});
    EXPECT_EQ(pair_.peer_marks(), Strings{"via the helper"});
    EXPECT_NE(err.find("Updated remote db\n"), std::string::npos) << err;
}

TEST_F(Replication, NullStatementDoesNothing) {
    db_.cluster(pair_.peer().port);
    capture_stderr([] { update_remote(nullptr); });
    expect_state({}, {}, "N");
}

// No peer configured, or the cluster settings cannot be read: nothing is
// done on either side and the process goes on.
struct NoPeer {
    const char *name;
    std::function<void(bvtest::ClusterPair &)> make;
    std::string flag;  // local_changes afterwards (unchanged)
};

void PrintTo(const NoPeer &c, std::ostream *os) { *os << c.name; }

class NoPeerCases : public Replication, public ::testing::WithParamInterface<NoPeer> {};

TEST_P(NoPeerCases, CannotGetRemoteIp) {
    GetParam().make(pair_);
    std::string err = replicate(pair_.mark("a"));
    EXPECT_NE(err.find("Cannot get remote_ip\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("connect_database_remote"), std::string::npos) << err;
    db_.fill_config(my_config);
    expect_state({}, {}, GetParam().flag);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoPeerCases,
    ::testing::Values(NoPeer{"NoClusterRows", [](bvtest::ClusterPair &) {}, "-"},
                      NoPeer{"EmptyRemoteIp",
                             [](bvtest::ClusterPair &p) { p.db().cluster(p.peer().port, 'Y', 'N', ""); }, "N"},
                      NoPeer{"SettingsUnreadable",
                             [](bvtest::ClusterPair &p) {
                                 p.db().cluster(p.peer().port, 'N');
                                 std::snprintf(my_config.db_socket, sizeof my_config.db_socket, "%s",
                                               "/nonexistent/brivane-test.sock");
                             },
                             "N"}),
    [](const auto &info) { return std::string(info.param.name); });

// The link is not marked up, or older changes wait: no probe, the statement
// queues behind what is there.
struct NotUp {
    const char *name;
    std::optional<std::string> connected;
    std::string local_changes;
    Strings waiting;  // rows already in qlogs
};

void PrintTo(const NotUp &c, std::ostream *os) { *os << c.name; }

class NotUpCases : public Replication, public ::testing::WithParamInterface<NotUp> {};

TEST_P(NotUpCases, QueuedWithoutProbe) {
    const NotUp &c = GetParam();
    db_.cluster(pair_.peer().port, 'Y', c.local_changes[0]);
    db_.set_setting("connected", c.connected);
    for (const std::string &w : c.waiting) db_.sql("INSERT INTO `rp_qlogs` (`qstring`) VALUES ('" + w + "')");
    const std::string stmt = pair_.mark("it's");
    std::string err = replicate(stmt);
    Strings queued = c.waiting;
    queued.push_back(stmt);
    expect_state({}, queued, "Y");
    EXPECT_EQ(err.find("connect_database_remote"), std::string::npos) << err;
    EXPECT_TRUE(bvtest::in_order(err, {kQueueing, insert_line("INSERT INTO `rp_marks` (`v`) VALUES (\\'it\\\\\\'s\\')")}));
    EXPECT_EQ(err.find(kFlagUpdate) != std::string::npos, c.local_changes != "Y") << err;
}

INSTANTIATE_TEST_SUITE_P(Cases, NotUpCases,
                         ::testing::Values(NotUp{"ConnectedN", "N", "N", {}}, NotUp{"ConnectedEmpty", "", "N", {}},
                                           NotUp{"ConnectedNull", std::nullopt, "N", {}},
                                           NotUp{"ConnectedLowerCaseY", "y", "N", {}},
                                           NotUp{"ChangesAlreadyWaiting", "Y", "Y", {"older one", "older two"}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Replication, StatementThePeerRefusesIsReportedAndDroppedAndTheNextOneGoesThere) {
    db_.cluster(pair_.peer().port);
    db_.sql_on(pair_.peer(), "RENAME TABLE `rp_marks` TO `rp_marks_away`");
    const std::string first = pair_.mark("refused");
    std::string err = replicate(first);
    EXPECT_NE(err.find("Remote query failed (" + first + "): Error 1146: Table '" + db_.name() +
                       ".rp_marks' doesn't exist\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find(kQueueing), std::string::npos) << err;
    EXPECT_EQ(db_.queue(), Strings{});
    EXPECT_EQ(pair_.local_changes(), "N");

    db_.sql_on(pair_.peer(), "RENAME TABLE `rp_marks_away` TO `rp_marks`");
    err = replicate(pair_.mark("next"));
    EXPECT_NE(err.find("Updated remote db\n"), std::string::npos) << err;
    expect_state({"next"}, {}, "N");
}

TEST_F(Replication, PeerThatNeverAnswersQueuesWithinTheProbe) {
    bvtest::Blackhole hole("127.0.0.1");
    db_.cluster(static_cast<unsigned>(hole.port()));
    const std::string stmt = pair_.mark("a");
    auto t = std::chrono::steady_clock::now();
    std::string err = replicate(stmt);
    double took = bvtest::seconds_since(t);
    EXPECT_LT(took, CHECK_TIMEOUT + 1.5) << err;
    EXPECT_TRUE(bvtest::in_order(err, {"connect(): in progress...\n", "select(): timeout (5 - 5)\n",
                                       "select(): timeout (5 - 1)\n", "Other node down\n", kQueueing, kFlagUpdate}));
    expect_state({}, {stmt}, "Y");
}

// A peer that accepts the connection and never speaks the protocol: the
// probe succeeds, the client's connect time-out ends the wait for the
// greeting, and the statement queues.
TEST_F(Replication, PeerThatAcceptsAndNeverSpeaksQueuesWithinTheConnectTimeOut) {
    bvtest::Listener mute("127.0.0.1");
    db_.cluster(static_cast<unsigned>(mute.port()));
    const std::string stmt = pair_.mark("a");
    auto t = std::chrono::steady_clock::now();
    std::string err = replicate(stmt);
    double took = bvtest::seconds_since(t);
    EXPECT_LT(took, CHECK_TIMEOUT + 1.5) << err;
    EXPECT_TRUE(bvtest::in_order(err, {"Failed to connect to remote database: Error: ",
                                       kQueueing, kFlagUpdate}));
    expect_state({}, {stmt}, "Y");
}

// The peer takes the statement and then stops answering: the read time-out
// (10 s) ends the wait, and the statement, for which no answer came, queues.
TEST_F(Replication, PeerThatStopsAnsweringMidStatementQueuesAfterTheReadTimeOut) {
    db_.cluster(pair_.peer().port);
    const std::string stmt = "DO SLEEP(30)";
    auto t = std::chrono::steady_clock::now();
    std::string err = replicate(stmt);
    double took = bvtest::seconds_since(t);
    EXPECT_GT(took, 9.0) << err;
    EXPECT_LT(took, 13.0) << err;
    EXPECT_TRUE(bvtest::in_order(err, {"Remote query failed (DO SLEEP(30)): Error 2013: ", kQueueing, kFlagUpdate}));
    expect_state({}, {stmt}, "Y");
}

// Every byte value, quotes, backslashes and multibyte text: the queue
// holds exactly the text passed in.
TEST_F(Replication, QueueHoldsTheStatementByteForByte) {
    std::string every;
    for (int b = 1; b < 256; ++b) every += static_cast<char>(b);
    const std::pair<const char *, std::string> texts[] = {
        {"quotes and backslashes", "UPDATE `rp_users` SET `a`='it''s \\' \\\\', `b`=\"q\\\"\" WHERE `c`='\\\\'"},
        {"every byte 0x01-0xFF", every},
        {"multibyte", "INSERT INTO `rp_marks` (`v`) VALUES ('Grüße – 日本語 – 😀 – \xF0\x9F\x92\xA9')"},
        {"everything at once", "'" + every + "\\" + "日本語" + every + "'"},
    };
    db_.cluster(pair_.peer().port, 'N');
    Strings expect;
    for (const auto &[name, text] : texts) {
        SCOPED_TRACE(name);
        replicate(text);
        expect.push_back(text);
        Strings q = db_.queue();
        ASSERT_EQ(q.size(), expect.size());
        EXPECT_EQ(bvtest::hex(q.back()), bvtest::hex(text));
    }
    expect_state({}, expect, "Y");
}

// The longest statement a caller builds (QUERY_LEN - 1 characters), made
// only of characters that need escaping, and a C caller's text longer than
// that: queued whole, never refused or cut.
TEST_F(Replication, LongStatementsOfEscapedCharactersQueueWhole) {
    const std::string pattern = "'\\\"\n\r\x1a";
    db_.cluster(pair_.peer().port, 'N');
    Strings expect;
    for (size_t len : {size_t{QUERY_LEN - 1}, size_t{3 * QUERY_LEN + 7}}) {
        SCOPED_TRACE(len);
        std::string text;
        while (text.size() < len) text += pattern[text.size() % pattern.size()];
        std::string err = replicate(text);
        EXPECT_EQ(err.find("too long"), std::string::npos) << err.substr(0, 300);
        expect.push_back(text);
        Strings q = db_.queue();
        ASSERT_EQ(q.size(), expect.size());
        EXPECT_EQ(q.back().size(), len);
        EXPECT_TRUE(q.back() == text) << "the queued text differs";
    }
    EXPECT_EQ(pair_.local_changes(), "Y");
}

TEST_F(Replication, BytesReachThePeerUnchanged) {
    std::string every;
    for (int b = 1; b < 256; ++b) every += static_cast<char>(b);
    every += "日本語 😀";
    db_.cluster(pair_.peer().port);
    replicate(pair_.mark(every));
    Strings on_peer = pair_.peer_marks();
    ASSERT_EQ(on_peer.size(), 1u);
    EXPECT_EQ(bvtest::hex(on_peer[0]), bvtest::hex(every));
    EXPECT_EQ(db_.queue(), Strings{});
}

TEST_F(Replication, QueueThatCannotBeWrittenEndsTheProcess) {
    db_.cluster(pair_.peer().port, 'N');
    db_.sql("DROP TABLE `rp_qlogs`");
    const std::string stmt = pair_.mark("a");
    bvtest::Result r = bvtest::run_child([&] { update_remote(stmt.c_str()); });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(kGeneral), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Query failed (INSERT INTO `rp_qlogs` (`qstring`) VALUES ('INSERT INTO `rp_marks` (`v`) "
                         "VALUES (\\'a\\')')): Error 1146: "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find(kFlagUpdate), std::string::npos) << r.err;
    EXPECT_EQ(pair_.local_changes(), "N");
    EXPECT_EQ(pair_.peer_marks(), Strings{});
}

// Neither the cluster key pass phrase nor the database password reaches
// standard error, on the peer path, the queue path and a failed peer
// connection.
TEST_F(Replication, NoSecretOnStandardError) {
    bvtest::KeyRecord key;
    const std::string pass = "node-key-pass-" + bvtest::text_of(16, 's');
    db_.cluster(pair_.peer().port);
    db_.set_setting("node_eskp", key.encrypt(pass));
    std::string err = replicate(pair_.mark("peer"));
    db_.set_setting("remote_dbport", std::to_string(bvtest::db_servers().tls_port));  // refuses plain connections
    err += replicate(pair_.mark("refused connection"));
    err += replicate(pair_.mark("waiting"));
    expect_state({"peer"}, {pair_.mark("refused connection"), pair_.mark("waiting")}, "Y");
    EXPECT_NE(err.find("node_skeypass = ********\n"), std::string::npos);
    EXPECT_NE(err.find("Failed to connect to remote database: Error: "), std::string::npos) << err;
    EXPECT_EQ(bvtest::leaked(err, {pass, my_config.db_pass}), Strings{});
}

// ---- a peer of the test's own, stopped and started ----

class OwnPeer : public Replication {
protected:
    OwnPeer() : Replication(own_server().server()) {}
    static bvtest::OwnServer &own_server() {
        static bvtest::OwnServer own;
        return own;
    }
    bvtest::OwnServer &own_ = own_server();
};

TEST_F(OwnPeer, PeerStoppedQueuesAndLaterChangesQueueBehindEvenWhenItIsBack) {
    db_.cluster(own_.port());
    const Strings stmts = {pair_.mark("first"), pair_.mark("second"), pair_.mark("third")};
    std::string err = replicate(stmts[0]);
    EXPECT_NE(err.find("Updated remote db\n"), std::string::npos) << err;

    own_.stop();
    err = replicate(stmts[1]);
    EXPECT_TRUE(bvtest::in_order(err, {"connect(): (111) ", "Other node down\n", kQueueing, kFlagUpdate}));
    own_.start();

    err = replicate(stmts[2]);
    EXPECT_EQ(err.find("connect_database_remote"), std::string::npos) << err;
    EXPECT_EQ(err.find(kFlagUpdate), std::string::npos) << err;
    expect_state({"first"}, {stmts[1], stmts[2]}, "Y");
}

// 20 processes replicate a series of changes each, all at once, and the
// peer is shut down half-way through. Each statement ends up on the peer or
// in the queue, never lost, and each process's statements keep their order:
// a first part on the peer, the rest in the queue. A statement is on both
// sides only when the peer took it and its answer was lost in the shutdown
// (its process's trace says so): then the peer may have applied it, and it
// is queued so as not to be lost.
TEST_F(OwnPeer, TwentyProcessesWhileThePeerStopsHalfWay) {
    constexpr int kProcs = 20, kEach = 15;
    db_.cluster(own_.port());
    auto stmt = [&](int p, int j) { return pair_.mark("p" + std::to_string(p) + "-" + std::to_string(j)); };

    const auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    std::vector<std::unique_ptr<bvtest::Child>> kids;
    for (int p = 0; p < kProcs; ++p)
        kids.push_back(std::make_unique<bvtest::Child>([&, p] {
            std::this_thread::sleep_until(start);
            for (int j = 0; j < kEach; ++j) {
                update_remote(stmt(p, j).c_str());
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }));
    // stop the peer once about a third of the changes have reached it
    const std::string count = "SELECT COUNT(*) FROM `rp_marks`";
    while (std::stoi(db_.rows_on(pair_.peer(), count).at(0).at(0).value_or("0")) < kProcs * kEach / 3 &&
           bvtest::seconds_since(start) < 60)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    own_.stop();
    std::vector<bvtest::Result> results;
    for (auto &k : kids) results.push_back(k->wait());
    own_.start();

    const Strings on_peer = pair_.peer_marks(), queued = db_.queue();
    Strings peer_stmts;
    for (const std::string &m : on_peer) peer_stmts.push_back(pair_.mark(m));
    size_t twice = 0;
    for (int p = 0; p < kProcs; ++p) {
        SCOPED_TRACE("process " + std::to_string(p));
        const bvtest::Result &r = results[static_cast<size_t>(p)];
        EXPECT_EQ(r.status, 0) << r.out << r.err.substr(0, 2000);
        EXPECT_EQ(bvtest::leaked(r.err, {my_config.db_pass}), Strings{});
        const std::string tag = "'p" + std::to_string(p) + "-";
        Strings mine_on_peer, mine_queued;
        for (const std::string &s : peer_stmts)
            if (s.find(tag) != std::string::npos) mine_on_peer.push_back(s);
        for (const std::string &s : queued)
            if (s.find(tag) != std::string::npos) mine_queued.push_back(s);
        // the peer has the first statements, the queue the last ones, in order
        const size_t a = mine_on_peer.size(), b = kEach - mine_queued.size();
        Strings all;
        for (int j = 0; j < kEach; ++j) all.push_back(stmt(p, j));
        EXPECT_EQ(mine_on_peer, Strings(all.begin(), all.begin() + static_cast<long>(std::min<size_t>(a, kEach))));
        EXPECT_EQ(mine_queued, Strings(all.begin() + static_cast<long>(std::min<size_t>(b, kEach)), all.end()));
        EXPECT_LE(b, a) << "statements lost";
        if (a == b + 1) {  // on both sides: only after an answer lost in flight
            ++twice;
            EXPECT_NE(r.err.find("Remote query failed (" + all[b] + "): Error 20"), std::string::npos)
                << all[b] << " is on both sides without a lost answer";
        } else {
            EXPECT_EQ(a, b) << "statements on both sides";
        }
    }
    EXPECT_EQ(on_peer.size() + queued.size(), kProcs * kEach + twice);
    EXPECT_GE(on_peer.size(), static_cast<size_t>(kProcs * kEach / 3)) << "the peer stopped too early";
    EXPECT_FALSE(queued.empty()) << "no statement was queued after the peer stopped";
    EXPECT_EQ(pair_.local_changes(), "Y");
    EXPECT_EQ(pair_.local_marks(), Strings{});
}

}  // namespace
