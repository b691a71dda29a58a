// tcp_connect when the socket mode cannot be read, set or restored. This
// program defines fcntl itself; the library's calls bind to this definition
// (the executable's symbols come first), which passes every call through
// to the kernel except the one the test makes fail.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <string>
#include <utility>
#include <vector>

#include "brivane/libbvl.h"
#include "support/catalogue.h"
#include "support/netsandbox.h"
#include "support/process.h"

namespace {

// Which mode call on a socket fails: 1 the read (F_GETFL), 2 the first
// F_SETFL (non-blocking), 3 the second F_SETFL (restore); 0 none.
int g_fail_step = 0;
// Counters for mode calls on sockets: all of them, reads only, and sets only. The tests change
// them only inside children, so each child starts from zero.
int g_socket_calls = 0;
int g_getfl_calls = 0;
int g_setfl_calls = 0;

// fstat decides, so only socket descriptors are counted or made to fail, and all others pass
// straight through.
bool is_socket(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

// Replaces fcntl for the whole test program, the library included, and fails one chosen mode call
// on a socket with EIO.
extern "C" int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    long arg = va_arg(ap, long);
    va_end(ap);
    if ((cmd == F_GETFL || cmd == F_SETFL) && is_socket(fd)) {
        ++g_socket_calls;
        int step = 0;
        // Only the first F_GETFL is step 1; later reads get step 0 and never fail.
        if (cmd == F_GETFL) step = ++g_getfl_calls == 1 ? 1 : 0;
        // The first F_SETFL is step 2, the second step 3, and so on.
        if (cmd == F_SETFL) step = 1 + ++g_setfl_calls;
        // Step 0 is excluded, so g_fail_step 0 fails nothing.
        if (step != 0 && step == g_fail_step) {
            errno = EIO;
            return -1;
        }
    }
    // The raw system call is used, because calling fcntl here would call this function again.
    return static_cast<int>(::syscall(SYS_fcntl, fd, cmd, arg));
}

namespace {

// The step to fail and the message tcp_connect must print for it.
struct Case {
    int step;
    const char *message;
};
const Case kCases[] = {
    {1, "Could not get socket mode\n"},
    {2, "Could not set socket non-blocking mode\n"},
    {3, "Could not restore socket mode\n"},
};

TEST(SocketMode, FailureReturnsMinusFiveAndClosesTheSocket) {
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.message);
        auto r = bvtest::run_child([&] {
            bvtest::Listener l("127.0.0.1");
            // Set after the listener exists, so only tcp_connect's mode calls can be made to fail.
            g_fail_step = c.step;
            int before = bvtest::open_fds();
            int fd = -1;
            int rc = tcp_connect(&fd, "127.0.0.1", l.port(), 2, 1);
            std::printf("rc=%d\nfds_before=%d\nfds_after=%d\n", rc, before, bvtest::open_fds());
        });
        auto kv = bvtest::parse_kv(r.out);
        // Every step gives -5, and equal descriptor counts show the socket was closed, even when
        // only the restore failed.
        EXPECT_EQ(kv["rc"], "-5") << r.err;
        EXPECT_EQ(kv["fds_after"], kv["fds_before"]);
        EXPECT_NE(r.err.find(std::string(c.message) + "fcntl (sockfd): Input/output error\n"), std::string::npos)
            << r.err;
        // A mode failure is reported on its own, not as a failed connect.
        EXPECT_EQ(r.err.find("Could not connect"), std::string::npos);
    }
}

TEST(SocketMode, FailureEndsTheProcessWhenAsked) {
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.message);
        auto r = bvtest::run_child([&] {
            bvtest::Listener l("127.0.0.1");
            g_fail_step = c.step;
            int fd = -1;
            // The last argument 0 asks tcp_connect to end the process on failure instead of
            // returning.
            int rc = tcp_connect(&fd, "127.0.0.1", l.port(), 2, 0);
            std::printf("returned=%d\n", rc);
        });
        // Exit status 1 and no returned= line show the process ended inside tcp_connect, after
        // printing the user message and the cleanup_n_exit trace.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out.find("returned="), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\r\nAn error occurred. Please contact administrator.\r\n"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(std::string(c.message) + "fcntl (sockfd): Input/output error\n"
                             "FUNCTION cleanup_n_exit(status, message): 1, "),
                  std::string::npos)
            << r.err;
    }
}

TEST(SocketMode, PlainConnectNeverTouchesTheMode) {
    auto r = bvtest::run_child([] {
        bvtest::Listener l("127.0.0.1");
        int fd = -1;
        // Timeout 0 must make no mode calls on the socket.
        int rc = tcp_connect(&fd, "127.0.0.1", l.port(), 0, 1);
        std::printf("rc=%d\ncalls=%d\n", rc, g_socket_calls);
        // Reset, so the next count holds only the timed connect.
        g_socket_calls = 0;
        rc = tcp_connect(&fd, "127.0.0.1", l.port(), 1, 1);
        std::printf("rc1=%d\ncalls1=%d\n", rc, g_socket_calls);
    });
    auto kv = bvtest::parse_kv(r.out);
    EXPECT_EQ(kv["rc"], "0");
    EXPECT_EQ(kv["calls"], "0");
    EXPECT_EQ(kv["rc1"], "0");
    // Exactly one read and two sets, so a successful timed connect restores the mode once.
    EXPECT_EQ(kv["calls1"], "3");  // read, non-blocking, restore
}

TEST(SocketMode, MessagesComeFromTheCatalogue) {
    // Only the set failure message is translated; the catalogue is built in the parent and put to
    // use inside the child.
    bvtest::Catalogue cat(std::vector<std::pair<std::string, std::string>>{
        {"Could not set socket non-blocking mode\n", "Socket nicht umschaltbar\n"}});
    ASSERT_TRUE(cat.ok()) << cat.error();
    auto r = bvtest::run_child([&] {
        cat.use();
        bvtest::Listener l("127.0.0.1");
        g_fail_step = 2;
        int fd = -1;
        tcp_connect(&fd, "127.0.0.1", l.port(), 2, 1);
    });
    // the message is translated, the trace line after it is not
    EXPECT_NE(r.err.find("Socket nicht umschaltbar\nfcntl (sockfd): "), std::string::npos) << r.err;
}

}  // namespace
