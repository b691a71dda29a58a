// Name resolution, TCP connect with time-out and the SIGINT handling.
// Every scenario that resolves names or opens connections runs in a child
// process inside network and mount namespaces of its own (loopback only,
// a private hosts file), so no packet leaves the test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brivane/libbvl.h"
#include "support/netsandbox.h"
#include "support/process.h"

namespace {

using KV = std::map<std::string, std::string>;

struct Outcome {
    bvtest::Result r;
    KV kv;
    std::string skip;  // why the sandbox could not be made, if it could not
};

// Runs fn in a child inside a fresh network sandbox; fn records its
// findings in kv, which the parent gets back.
Outcome in_sandbox(const std::string &hosts, const std::function<void(KV &)> &fn) {
    // The directory is made before the child starts, so the child gets the same path to build its
    // private hosts file in.
    bvtest::TempDir dir;
    Outcome o;
    // The child reports back only through stdout lines of the form key=value, which parse_kv turns
    // into the map again after the child has ended.
    o.r = bvtest::run_child([&] {
        KV kv;
        // An empty answer means the namespaces were made; any other text is the reason they could
        // not be.
        std::string why = bvtest::enter_net_sandbox(dir.path(), hosts);
        if (!why.empty()) {
            // Returning before fn runs leaves skip as the only key, which SANDBOX_OR_SKIP turns
            // into a skipped test rather than a failure.
            std::printf("skip=%s\n", why.c_str());
            return;
        }
        // An exception becomes the key exception, so the parent can print its message instead of
        // only seeing a child that ended badly.
        try {
            fn(kv);
        } catch (const std::exception &e) {
            kv["exception"] = e.what();
        }
        // The keys are written only after fn has returned or thrown, so a child that dies inside
        // fn reports no keys at all.
        for (const auto &[k, v] : kv) std::printf("%s=%s\n", k.c_str(), v.c_str());
    });
    o.kv = bvtest::parse_kv(o.r.out);
    if (o.kv.count("skip")) o.skip = o.kv["skip"];
    return o;
}

// The checks run in this order so that a missing sandbox skips instead of failing, and a thrown
// exception is reported before the exit status. Because GTEST_SKIP and ASSERT return from the test
// body, inside a loop over cases the first skip or failure ends the whole test.
#define SANDBOX_OR_SKIP(o)                                                    \
    do {                                                                      \
        if (!(o).skip.empty()) GTEST_SKIP() << "no namespaces: " << (o).skip; \
        ASSERT_EQ((o).kv.count("exception"), 0u) << (o).kv["exception"];      \
        ASSERT_EQ((o).r.status, 0) << (o).r.err;                              \
    } while (0)

// Whole milliseconds since t0, rounded down, on the steady clock so that changes to the wall clock
// do not count.
long since_ms(std::chrono::steady_clock::time_point t0) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
}

// Text form of the connected peer's address, or none when getpeername fails, so a test can see
// which of several resolved addresses was reached.
std::string peer_address(int fd) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) return "none";
    char text[INET6_ADDRSTRLEN] = "";
    // Any family other than AF_INET is read as IPv6.
    if (ss.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&ss)->sin_addr, text, sizeof text);
    else
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_addr, text, sizeof text);
    return text;
}

// Calls tcp_connect and records the result, the time it took, the open
// descriptors before and after, and what the connected socket looks like.
void record_connect(KV &kv, const std::string &host, int port, int timeout) {
    // Counted before the call so that tests can compare: equal counts after a failure show the
    // socket was closed, one more after a success is the returned socket.
    int before = bvtest::open_fds();
    int fd = -1;
    auto t0 = std::chrono::steady_clock::now();
    // The last argument 1 makes tcp_connect return on a socket mode failure; the SocketMode tests
    // show that 0 ends the process instead.
    int rc = tcp_connect(&fd, host.c_str(), port, timeout, 1);
    // Time is taken straight after the call, before any descriptor counting adds to it.
    kv["ms"] = std::to_string(since_ms(t0));
    // Counted while a successful socket is still open; it is closed only further down.
    kv["fds_after"] = std::to_string(bvtest::open_fds());
    kv["fds_before"] = std::to_string(before);
    kv["rc"] = std::to_string(rc);
    // The flag is stored as a single character, Y once SIGINT was handled and N otherwise, as the
    // Sigint tests check.
    kv["flag"] = std::string(1, static_cast<char>(sigint_received));
    if (rc == 0) {
        kv["fd"] = std::to_string(fd);
        // Recorded so tests can check that a timed connect puts the socket back into blocking
        // mode.
        kv["nonblock"] = (::fcntl(fd, F_GETFL) & O_NONBLOCK) ? "1" : "0";
        kv["peer"] = peer_address(fd);
        ::close(fd);
    }
}

// A thread that sends SIGINT to the process after delay_ms. It blocks the
// signal itself, so the kernel hands it to the main thread, as with Ctrl-C.
std::thread interrupt_after(int delay_ms) {
    // The thread is returned unjoined; each caller joins it after tcp_connect returns.
    return std::thread([delay_ms] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        // The mask is set before the sleep, so SIGINT can never land on this thread; the blocked
        // main thread gets it and its connect or select ends with EINTR.
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        ::kill(::getpid(), SIGINT);
    });
}

// Counts matches that do not overlap, since each search resumes after the last match; for example,
// count("aaaa", "aa") gives 2.
int count(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
    return n;
}

using bvtest::in_order;

// A missing key gives INT_MIN, which matches no expected value, so an absent result fails the
// comparison instead of passing by chance.
int num(const KV &kv, const std::string &k) {
    auto it = kv.find(k);
    return it == kv.end() ? INT_MIN : std::stoi(it->second);
}

// One name with both loopback addresses; the tests that care about order ask resolve_all for it
// instead of assuming the order of these lines.
const char *kTwoAddresses = "::1 bvtest-two.test\n127.0.0.1 bvtest-two.test\n";

// ---------------------------------------------------------------- bv_resolve

TEST(BvResolve, NumericAddresses) {
    // Each case gives the host, the family and buffer size handed to bv_resolve, the expected
    // return code and the text expected in the buffer.
    struct Case {
        const char *host;
        int family;
        int size;
        int rc;
        const char *text;
    } cases[] = {
        {"127.0.0.1", AF_UNSPEC, IPADDR_LEN, 0, "127.0.0.1"},
        {"127.0.0.1", AF_INET, 10, 0, "127.0.0.1"},  // exactly the text and its terminator
        {"127.0.0.1", AF_INET, 9, -3, ""},
        {"::1", AF_INET6, IPADDR_LEN, 0, "::1"},
        {"::ffff:10.1.2.3", AF_INET6, IPADDR_LEN, 0, "::ffff:10.1.2.3"},
        {"::1", AF_INET, IPADDR_LEN, -1, ""},  // the family does not match
        {"127.0.0.1", 12345, IPADDR_LEN, -1, ""},  // no such family
    };
    // Each case runs in its own child, so its stderr trace holds only that call.
    for (const auto &c : cases) {
        auto r = bvtest::run_child([&] {
            // The buffer is always IPADDR_LEN long; c.size only tells bv_resolve how much of it
            // may be used.
            char buf[IPADDR_LEN] = "";
            int rc = bv_resolve(c.host, c.family, c.size, buf);
            // The text is printed only on success, which is why failing cases expect an empty
            // text.
            std::printf("rc=%d\ntext=%s\n", rc, rc == 0 ? buf : "");
        });
        auto kv = bvtest::parse_kv(r.out);
        SCOPED_TRACE(std::string(c.host) + " size " + std::to_string(c.size));
        EXPECT_EQ(num(kv, "rc"), c.rc) << r.err;
        EXPECT_EQ(kv["text"], c.text);
        // The expected first two trace lines: the call with its arguments, then the host with its
        // family number.
        std::ostringstream head;
        head << "FUNCTION bv_resolve(hostname, ai_family, size, *ip_addr): " << c.host << ", " << c.family << ", "
             << c.size << "\nbv_resolve: " << c.host << " (" << c.family << ")\n";
        // rfind from position 0 can only match at the start, so this checks that stderr begins
        // with head.
        EXPECT_EQ(r.err.rfind(head.str(), 0), 0u) << r.err;
        // A resolver failure shows a getaddrinfo line and no address; every other case traces
        // exactly one address, the -3 case with size 9 included, so an address is traced even when
        // it does not fit.
        if (c.rc == -1) {
            EXPECT_NE(r.err.find("getaddrinfo: ("), std::string::npos) << r.err;
            EXPECT_EQ(count(r.err, "bv_resolve: IP: "), 0) << r.err;
        } else {
            EXPECT_EQ(count(r.err, "bv_resolve: IP: "), 1) << r.err;
        }
    }
}

TEST(BvResolve, TracesEveryAddressEvenWhenTheFirstDoesNotFit) {
    // Two IPv4 addresses and one IPv6 address under one name.
    auto o = in_sandbox("127.0.0.2 bvtest-multi.test\n127.0.0.3 bvtest-multi.test\n::1 bvtest-multi.test\n",
                        [](KV &kv) {
                            // The resolver's own order is the reference for both the expected
                            // trace order and the first address.
                            auto all = bvtest::resolve_all("bvtest-multi.test");
                            std::string joined;
                            for (const auto &a : all) joined += a + ",";
                            kv["all"] = joined;
                            kv["first"] = all.empty() ? "" : all[0];
                            char small[3] = "";  // holds none of the three (::1 needs 4)
                            kv["rc_small"] =
                                std::to_string(bv_resolve("bvtest-multi.test", AF_UNSPEC, sizeof small, small));
                            // A marker line on stderr, so the trace of the first call can be cut
                            // out.
                            std::fprintf(stderr, "--- second call ---\n");
                            char buf[IPADDR_LEN] = "";
                            // With enough room the call must succeed, and the text must be the
                            // resolver's first address.
                            kv["rc"] = std::to_string(bv_resolve("bvtest-multi.test", AF_UNSPEC, sizeof buf, buf));
                            kv["text"] = buf;
                        });
    SANDBOX_OR_SKIP(o);
    EXPECT_EQ(o.kv["all"].size() > 0, true);
    EXPECT_EQ(num(o.kv, "rc_small"), -3);
    EXPECT_EQ(num(o.kv, "rc"), 0);
    EXPECT_EQ(o.kv["text"], o.kv["first"]);
    // Everything on stderr before the marker, which is the first call's trace.
    std::string first_call = o.r.err.substr(0, o.r.err.find("--- second call ---"));
    // all three addresses, in the resolver's order, in both calls
    std::vector<std::string> expect;
    std::istringstream all(o.kv["all"]);
    // Splitting "a,b,c," at commas gives three pieces, because getline yields no empty piece after
    // the final comma.
    for (std::string a; std::getline(all, a, ',');) expect.push_back("bv_resolve: IP: " + a + "\n");
    ASSERT_EQ(expect.size(), 3u) << o.kv["all"];
    EXPECT_TRUE(in_order(first_call, expect));
    EXPECT_EQ(count(first_call, "bv_resolve: IP: "), 3) << first_call;
    // Six lines means the second call also traces all three addresses, even though its first
    // address fits.
    EXPECT_EQ(count(o.r.err, "bv_resolve: IP: "), 6) << o.r.err;
}

TEST(BvResolve, NameThatDoesNotResolve) {
    auto o = in_sandbox("127.0.0.1 localhost\n", [](KV &kv) {
        // A preset content that lets the test see that a failed lookup leaves the buffer alone.
        char buf[IPADDR_LEN] = "untouched";
        kv["rc"] = std::to_string(bv_resolve("no-such-host.invalid", AF_UNSPEC, sizeof buf, buf));
        kv["buf"] = buf;
    });
    SANDBOX_OR_SKIP(o);
    EXPECT_EQ(num(o.kv, "rc"), -1);
    EXPECT_EQ(o.kv["buf"], "untouched");
    // The error code from getaddrinfo is printed as a negative number.
    EXPECT_NE(o.r.err.find("getaddrinfo: (-"), std::string::npos) << o.r.err;
    EXPECT_EQ(count(o.r.err, "bv_resolve: IP: "), 0);
}

// ---------------------------------------------------------------- tcp_connect

TEST(TcpConnect, ReachesAListenerInBothModes) {
    // addr is where the listener binds; a timeout of 0 makes a plain connect, while a larger one
    // makes a timed wait. The last case reaches the listener by a name from the hosts file.
    struct Case {
        const char *addr;
        const char *host;  // the name or address handed to tcp_connect
        int timeout;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", 0}, {"127.0.0.1", "127.0.0.1", 3},        {"::1", "::1", 0},
        {"::1", "::1", 2},             {"127.0.0.1", "bvtest-v4.test", 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.host) + " timeout " + std::to_string(c.timeout));
        auto o = in_sandbox("127.0.0.1 bvtest-v4.test\n", [&](KV &kv) {
            // The listener picks its own port, which is then passed to tcp_connect and recorded
            // for the trace check.
            bvtest::Listener l(c.addr);
            record_connect(kv, c.host, l.port(), c.timeout);
            kv["port"] = std::to_string(l.port());
        });
        SANDBOX_OR_SKIP(o);
        EXPECT_EQ(num(o.kv, "rc"), 0) << o.r.err;
        // One more descriptor, the connected socket, which record_connect closes only after
        // counting.
        EXPECT_EQ(num(o.kv, "fds_after"), num(o.kv, "fds_before") + 1);
        EXPECT_EQ(o.kv["nonblock"], "0");  // back in the mode it was created in
        EXPECT_EQ(o.kv["peer"], c.addr);
        // Under one second means no one-second wait step ran out.
        EXPECT_LT(num(o.kv, "ms"), 1000);
        std::ostringstream head;
        // Expected start of stderr: the call trace with all five arguments, then the host, port
        // and timeout.
        head << "FUNCTION tcp_connect(*sockfd, host, port, timeout, ret): " << c.host << ", " << o.kv["port"] << ", "
             << c.timeout << ", 1\ntcp_connect: " << c.host << ":" << o.kv["port"] << ", " << c.timeout << "\n";
        EXPECT_EQ(o.r.err.rfind(head.str(), 0), 0u) << o.r.err;
        EXPECT_EQ(count(o.r.err, "select(): timeout"), 0) << o.r.err;
        EXPECT_EQ(count(o.r.err, "Could not connect"), 0) << o.r.err;
        // Without a timeout there is no non-blocking connect, so no in-progress line may appear.
        if (c.timeout == 0) {
            EXPECT_EQ(count(o.r.err, "connect(): in progress...\n"), 0) << o.r.err;
        }
    }
}

TEST(TcpConnect, RefusedPortGivesMinusTwoAndLeavesNoSocket) {
    for (int timeout : {0, 3}) {
        SCOPED_TRACE("timeout " + std::to_string(timeout));
        auto o = in_sandbox("", [&](KV &kv) {
            record_connect(kv, "127.0.0.1", bvtest::refused_port("127.0.0.1"), timeout);
        });
        SANDBOX_OR_SKIP(o);
        EXPECT_EQ(num(o.kv, "rc"), -2) << o.r.err;
        EXPECT_EQ(num(o.kv, "fds_after"), num(o.kv, "fds_before"));
        // a refusal seen by the wait is a refusal too, not a connection
        EXPECT_TRUE(in_order(o.r.err, {"connect(): (111) Connection refused\n", "Could not connect\n"}));
        EXPECT_EQ(count(o.r.err, "Connected successfully"), 0) << o.r.err;
        // Exactly one refusal, because the host has only one address to try.
        EXPECT_EQ(count(o.r.err, "connect(): (111)"), 1) << o.r.err;
        EXPECT_LT(num(o.kv, "ms"), 1000);
        if (timeout == 0) {
            EXPECT_EQ(count(o.r.err, "in progress"), 0) << o.r.err;
        }
    }
}

TEST(TcpConnect, FirstAddressRefusesSecondAccepts) {
    for (int timeout : {0, 2}) {
        SCOPED_TRACE("timeout " + std::to_string(timeout));
        auto o = in_sandbox(kTwoAddresses, [&](KV &kv) {
            // The order decides which address must refuse and which must accept.
            auto order = bvtest::resolve_all("bvtest-two.test");
            if (order.size() != 2) throw std::runtime_error("bvtest-two.test does not give two addresses");
            bvtest::Listener l(order[1]);  // the same port refuses on order[0]
            kv["second"] = order[1];
            // Checks the premise: if the first address accepted on this port, the test would prove
            // nothing, so the ASSERT below stops it.
            kv["first_refuses"] = bvtest::connects_within(order[0], l.port(), 500) ? "0" : "1";
            record_connect(kv, "bvtest-two.test", l.port(), timeout);
        });
        SANDBOX_OR_SKIP(o);
        ASSERT_EQ(o.kv["first_refuses"], "1");
        EXPECT_EQ(num(o.kv, "rc"), 0) << o.r.err;
        EXPECT_EQ(o.kv["peer"], o.kv["second"]);
        EXPECT_EQ(num(o.kv, "fds_after"), num(o.kv, "fds_before") + 1);
        EXPECT_EQ(o.kv["nonblock"], "0");
        // One refusal followed by success shows that tcp_connect moved on to the second address
        // after the first refused.
        EXPECT_EQ(count(o.r.err, "connect(): (111) Connection refused\n"), 1) << o.r.err;
        EXPECT_EQ(count(o.r.err, "Could not connect"), 0) << o.r.err;
    }
}

TEST(TcpConnect, AddressThatNeverAnswersTimesOutInOneSecondSteps) {
    auto o = in_sandbox("", [](KV &kv) {
        // A port that does not answer a connect; hole_silent confirms it stays silent for 300 ms.
        bvtest::Blackhole hole("127.0.0.1");
        kv["hole_silent"] = bvtest::connects_within("127.0.0.1", hole.port(), 300) ? "0" : "1";
        record_connect(kv, "127.0.0.1", hole.port(), 3);
    });
    SANDBOX_OR_SKIP(o);
    ASSERT_EQ(o.kv["hole_silent"], "1");
    EXPECT_EQ(num(o.kv, "rc"), -2) << o.r.err;
    EXPECT_EQ(num(o.kv, "fds_after"), num(o.kv, "fds_before"));
    // The wait runs in one-second steps, and each step adds a line whose second number counts down
    // from 3 to 1.
    EXPECT_TRUE(in_order(o.r.err, {"connect(): in progress...\n", "select(): timeout (3 - 3)\n",
                                   "select(): timeout (3 - 2)\n", "select(): timeout (3 - 1)\n",
                                   "Could not connect\n"}));
    EXPECT_EQ(count(o.r.err, "select(): timeout"), 3) << o.r.err;
    // Three one-second steps take about 3000 ms; the lower bound allows for rounding, the upper
    // bound for a slow machine.
    EXPECT_GE(num(o.kv, "ms"), 2900);
    EXPECT_LT(num(o.kv, "ms"), 4500);
}

TEST(TcpConnect, EachAddressGetsItsOwnWait) {
    auto o = in_sandbox(kTwoAddresses, [](KV &kv) {
        bvtest::Blackhole v6("::1");
        // The same port number on both addresses, so every address the name resolves to is silent.
        bvtest::Blackhole v4("127.0.0.1", v6.port());
        // With timeout 1, each address waits one step.
        record_connect(kv, "bvtest-two.test", v6.port(), 1);
    });
    SANDBOX_OR_SKIP(o);
    EXPECT_EQ(num(o.kv, "rc"), -2) << o.r.err;
    EXPECT_EQ(num(o.kv, "fds_after"), num(o.kv, "fds_before"));
    EXPECT_TRUE(in_order(o.r.err, {"connect(): in progress...\n", "select(): timeout (1 - 1)\n",
                                   "connect(): in progress...\n", "select(): timeout (1 - 1)\n",
                                   "Could not connect\n"}));
    EXPECT_EQ(count(o.r.err, "select(): timeout"), 2) << o.r.err;
    // About two seconds in all shows that each address gets the full timeout, not a share of one.
    EXPECT_GE(num(o.kv, "ms"), 1900);
}

// SIGINT during the wait for the first address of a host whose second
// address would accept: the wait breaks at once and nothing more is tried.
TEST(TcpConnect, InterruptDuringTheWait) {
    auto o = in_sandbox(kTwoAddresses, [](KV &kv) {
        auto order = bvtest::resolve_all("bvtest-two.test");
        if (order.size() != 2) throw std::runtime_error("bvtest-two.test does not give two addresses");
        // The first address is silent and the second would accept on the same port, so only the
        // interrupt can stop the second from being reached.
        bvtest::Blackhole hole(order[0]);
        bvtest::Listener l(order[1], hole.port());
        // The handler is installed without SA_RESTART, as a Sigint test checks, so select returns
        // EINTR instead of resuming.
        enable_sigint();
        // 1500 ms lets one one-second step time out and lands inside the second step, hence
        // exactly one timeout line.
        std::thread t = interrupt_after(1500);
        record_connect(kv, "bvtest-two.test", hole.port(), 5);
        t.join();
    });
    SANDBOX_OR_SKIP(o);
    // -3 is the return code for an interrupted connect.
    EXPECT_EQ(num(o.kv, "rc"), -3) << o.r.err;
    EXPECT_EQ(o.kv["flag"], "Y");
    EXPECT_EQ(num(o.kv, "fds_after"), num(o.kv, "fds_before"));
    EXPECT_TRUE(in_order(o.r.err, {"connect(): in progress...\n", "select(): timeout (5 - 5)\n",
                                   "FUNCTION sigint_handler(signum): 2\nInterrupt signal received\n",
                                   "select(): (4) Interrupted system call\n", "Error waiting for connection\n",
                                   "Connection interrupted by user\n"}));
    EXPECT_EQ(count(o.r.err, "select(): timeout"), 1) << o.r.err;
    EXPECT_EQ(count(o.r.err, "connect(): in progress"), 1) << o.r.err;  // the second address is never tried
    EXPECT_EQ(count(o.r.err, "Connected successfully"), 0) << o.r.err;
    EXPECT_EQ(count(o.r.err, "Could not connect"), 0) << o.r.err;
    // Well under the 5 s timeout, so the wait broke when the signal came.
    EXPECT_LT(num(o.kv, "ms"), 2500);
}

// With timeout 0 the connect itself blocks on the silent first address until SIGINT ends it with
// EINTR.
TEST(TcpConnect, InterruptDuringABlockingConnect) {
    auto o = in_sandbox(kTwoAddresses, [](KV &kv) {
        auto order = bvtest::resolve_all("bvtest-two.test");
        if (order.size() != 2) throw std::runtime_error("bvtest-two.test does not give two addresses");
        bvtest::Blackhole hole(order[0]);
        bvtest::Listener l(order[1], hole.port());
        enable_sigint();
        std::thread t = interrupt_after(500);
        record_connect(kv, "bvtest-two.test", hole.port(), 0);
        t.join();
    });
    SANDBOX_OR_SKIP(o);
    EXPECT_EQ(num(o.kv, "rc"), -3) << o.r.err;
    EXPECT_EQ(num(o.kv, "fds_after"), num(o.kv, "fds_before"));
    EXPECT_TRUE(in_order(o.r.err, {"FUNCTION sigint_handler(signum): 2\nInterrupt signal received\n",
                                   "connect(): (4) Interrupted system call\n", "Connection interrupted by user\n"}));
    EXPECT_EQ(count(o.r.err, "connect(): ("), 1) << o.r.err;
    EXPECT_EQ(count(o.r.err, "in progress"), 0) << o.r.err;
    // At least 400 ms shows the connect really blocked until the signal sent at 500 ms.
    EXPECT_GE(num(o.kv, "ms"), 400);
    EXPECT_LT(num(o.kv, "ms"), 1500);
}

TEST(TcpConnect, FlagAlreadySet) {
    // Hosts that resolve give -3; a name that does not resolve gives -1, because resolution fails
    // before the flag plays any part, as the absence of "interrupted" shows.
    struct Case {
        const char *host;
        int timeout;
        int rc;
    } cases[] = {
        {"127.0.0.1", 0, -3},
        {"127.0.0.1", 2, -3},
        {"bvtest-two.test", 0, -3},
        {"no-such-host.invalid", 2, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.host) + " timeout " + std::to_string(c.timeout));
        auto o = in_sandbox(kTwoAddresses, [&](KV &kv) {
            // Listeners on both loopback addresses on one port make any attempt succeed, so a -3
            // can only come from the flag.
            bvtest::Listener v4("127.0.0.1");
            bvtest::Listener v6("::1", v4.port());
            // The flag is set directly, with no handler and no signal.
            sigint_received = 'Y';
            record_connect(kv, c.host, v4.port(), c.timeout);
        });
        SANDBOX_OR_SKIP(o);
        EXPECT_EQ(num(o.kv, "rc"), c.rc) << o.r.err;
        EXPECT_EQ(num(o.kv, "fds_after"), num(o.kv, "fds_before"));
        EXPECT_EQ(o.kv["flag"], "Y");
        if (c.rc == -3) {
            EXPECT_TRUE(in_order(o.r.err, {"Connection interrupted by user\n"}));
            // one address only: the flag stops the loop after the first attempt
            EXPECT_LE(count(o.r.err, "connect(): in progress"), 1) << o.r.err;
        } else {
            EXPECT_NE(o.r.err.find("getaddrinfo: (-"), std::string::npos) << o.r.err;
            EXPECT_EQ(count(o.r.err, "interrupted"), 0) << o.r.err;
        }
    }
}

TEST(TcpConnect, ResolverRefusals) {
    struct Case {
        const char *host;
        int port;
    } cases[] = {
        {"no-such-host.invalid", 22},
        {"127.0.0.1", 70000},  // would wrap around to another port
        {"127.0.0.1", -1},
        {"127.0.0.1", 100000},  // would be cut to 10000
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));
        auto o = in_sandbox("", [&](KV &kv) {
            // Listeners on 4464 (70000 - 65536) and on 10000: if a bad port were wrapped or cut
            // instead of refused, a connect would succeed and rc would not be -1.
            bvtest::Listener wrapped("127.0.0.1", 70000 - 65536);
            bvtest::Listener cut("127.0.0.1", 10000);
            record_connect(kv, c.host, c.port, 1);
        });
        SANDBOX_OR_SKIP(o);
        EXPECT_EQ(num(o.kv, "rc"), -1) << o.r.err;
        EXPECT_EQ(num(o.kv, "fds_after"), num(o.kv, "fds_before"));
        EXPECT_NE(o.r.err.find("getaddrinfo: (-"), std::string::npos) << o.r.err;
        // No connect trace at all, so the refusal happens before any socket is tried.
        EXPECT_EQ(count(o.r.err, "connect()"), 0) << o.r.err;
    }
}

// The wait watches descriptors of any number, also above select's limit.
TEST(TcpConnect, SocketAboveTheSelectLimit) {
    // The limit has to go above 1100, so that descriptors above the select limit can exist.
    auto o = in_sandbox("", [](KV &kv) {
        rlimit rl;
        ::getrlimit(RLIMIT_NOFILE, &rl);
        if (rl.rlim_max < 2048) rl.rlim_max = 2048;  // root may raise the hard limit
        rl.rlim_cur = rl.rlim_max;
        // If even the raised limit cannot be set, the child only records that, and the parent
        // skips.
        if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) {
            kv["low_limit"] = "1";
            return;
        }
        // Every free descriptor from 3 to 1099 is filled with a copy of /dev/null, so the lowest
        // free number, which new sockets get, is at least 1100, beyond glibc's FD_SETSIZE of 1024.
        int devnull = ::open("/dev/null", O_RDONLY);
        for (int fd = 3; fd < 1100; ++fd)
            if (::fcntl(fd, F_GETFD) < 0) ::dup2(devnull, fd);
        bvtest::Listener l("127.0.0.1");
        bvtest::Blackhole hole("127.0.0.1");
        KV silent;
        // The silent connect comes first and goes into its own map, so its keys do not clash; it
        // must still time out in two steps instead of failing on the high descriptor.
        record_connect(silent, "127.0.0.1", hole.port(), 2);
        kv["silent_rc"] = silent["rc"];
        kv["silent_ms"] = silent["ms"];
        // The real connect fills kv, so fd and nonblock are the ones of the accepting socket.
        record_connect(kv, "127.0.0.1", l.port(), 2);
    });
    SANDBOX_OR_SKIP(o);
    if (o.kv.count("low_limit")) GTEST_SKIP() << "cannot open descriptors above 1100 here";
    EXPECT_EQ(num(o.kv, "silent_rc"), -2) << o.r.err;
    EXPECT_GE(num(o.kv, "silent_ms"), 1900);
    EXPECT_TRUE(in_order(o.r.err, {"select(): timeout (2 - 2)\n", "select(): timeout (2 - 1)\n"}));
    EXPECT_EQ(num(o.kv, "rc"), 0) << o.r.err;
    EXPECT_GE(num(o.kv, "fd"), 1100);
    EXPECT_EQ(o.kv["nonblock"], "0");
}

// ---------------------------------------------------------------- SIGINT

TEST(Sigint, EnableInstallsTheHandlerWithoutRestartAndReportsThePreviousAction) {
    // In a child, so the handler changes never reach the test process.
    auto r = bvtest::run_child([] {
        enable_sigint();
        // The second call must report the handler the first call installed.
        enable_sigint();
        struct sigaction sa;
        ::sigaction(SIGINT, nullptr, &sa);
        int masked = 0;
        // Counts the signals blocked while the handler runs; 0 means the handler blocks none.
        for (int s = 1; s < NSIG; ++s) masked += sigismember(&sa.sa_mask, s) == 1;
        std::printf("handler=%d\nrestart=%d\nmasked=%d\n", sa.sa_handler == sigint_handler,
                    (sa.sa_flags & SA_RESTART) != 0, masked);
        ::signal(SIGINT, SIG_IGN);
        enable_sigint();
    });
    auto kv = bvtest::parse_kv(r.out);
    EXPECT_EQ(kv["handler"], "1");
    EXPECT_EQ(kv["restart"], "0");
    EXPECT_EQ(kv["masked"], "0");
    // The whole of stderr is compared, one report for each call: DEFAULT, CUSTOM, IGNOREd.
    EXPECT_EQ(r.err,
              "FUNCTION enable_sigint()\nSIGINT handler was DEFAULT\nSIGINT handler setup\n"
              "FUNCTION enable_sigint()\nSIGINT handler was CUSTOM\nSIGINT handler setup\n"
              "FUNCTION enable_sigint()\nSIGINT was IGNOREd\nSIGINT handler setup\n");
}

TEST(Sigint, HandlerSetsTheFlagAndEnableDoesNotClearIt) {
    auto r = bvtest::run_child([] {
        enable_sigint();
        std::printf("before=%c\n", static_cast<char>(sigint_received));
        ::raise(SIGINT);
        std::printf("after=%c\n", static_cast<char>(sigint_received));
        // A second enable must leave the flag as the first signal set it.
        enable_sigint();
        std::printf("again=%c\n", static_cast<char>(sigint_received));
    });
    auto kv = bvtest::parse_kv(r.out);
    // Signal 0 means the child was not killed by SIGINT; the handler took it.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(kv["before"], "N");
    EXPECT_EQ(kv["after"], "Y");
    EXPECT_EQ(kv["again"], "Y");
    EXPECT_TRUE(in_order(r.err, {"SIGINT handler setup\n",
                                 "FUNCTION sigint_handler(signum): 2\nInterrupt signal received\n",
                                 "FUNCTION enable_sigint()\nSIGINT handler was CUSTOM\n"}));
}

TEST(Sigint, DisableClearsTheFlagAndLeavesTheProcessImmune) {
    auto r = bvtest::run_child([] {
        enable_sigint();
        ::raise(SIGINT);
        std::printf("raised=%c\n", static_cast<char>(sigint_received));
        // disable_sigint sets the flag back to N and leaves SIGINT ignored.
        disable_sigint();
        std::printf("disabled=%c\n", static_cast<char>(sigint_received));
        ::raise(SIGINT);
        ::kill(::getpid(), SIGINT);
        struct sigaction sa;
        ::sigaction(SIGINT, nullptr, &sa);
        std::printf("ignored=%d\nlater=%c\n", sa.sa_handler == SIG_IGN, static_cast<char>(sigint_received));
    });
    auto kv = bvtest::parse_kv(r.out);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(kv["raised"], "Y");
    EXPECT_EQ(kv["disabled"], "N");
    EXPECT_EQ(kv["ignored"], "1");
    EXPECT_EQ(kv["later"], "N");
    EXPECT_EQ(count(r.err, "Interrupt signal received"), 1) << r.err;
    EXPECT_NE(r.err.find("FUNCTION disable_sigint()\n"), std::string::npos);
}

TEST(Sigint, HandlerWritesItsSignalNumber) {
    // Any int goes, signal numbers or not; the handler only prints the number and sets the flag.
    for (int signum : {2, 0, 9, 10, 64, 123456, -7, INT_MAX, INT_MIN}) {
        auto r = bvtest::run_child([&] {
            // Reset first, so a Y afterwards can only come from this call.
            sigint_received = 'N';
            sigint_handler(signum);
            std::printf("flag=%c\n", static_cast<char>(sigint_received));
        });
        EXPECT_EQ(r.err,
                  "FUNCTION sigint_handler(signum): " + std::to_string(signum) + "\nInterrupt signal received\n");
        EXPECT_EQ(r.out, "flag=Y\n");
    }
}

}  // namespace
