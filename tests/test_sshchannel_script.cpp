// ssh_channel_write against scripted channel answers. This program defines
// libssh2_channel_write_ex itself; the library's call binds to this
// definition (the executable's symbols come first), so each answer of the
// channel, would-block included, is chosen by the test.
#include <libssh2.h>

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "brivane/libbvl.h"
#include "support/catalogue.h"
#include "support/process.h"

namespace {

// Arguments of one write call; the pointer is kept rather than the bytes, so tests can check where
// in the caller's buffer each call starts.
struct Call {
    LIBSSH2_CHANNEL *channel;
    int stream;
    const char *buf;
    size_t len;
};

// Answers are used front first, one per call; g_calls logs every call in order.
std::deque<ssize_t> g_answers;
std::vector<Call> g_calls;

// Replaces the answers and clears the log before each scenario.
void script(std::initializer_list<ssize_t> answers) {
    g_answers.assign(answers);
    g_calls.clear();
}

}  // namespace

extern "C" ssize_t libssh2_channel_write_ex(LIBSSH2_CHANNEL *channel, int stream_id, const char *buf, size_t buflen) {
    g_calls.push_back({channel, stream_id, buf, buflen});
    if (g_answers.empty()) return LIBSSH2_ERROR_SOCKET_SEND;  // more calls than scripted
    ssize_t a = g_answers.front();
    g_answers.pop_front();
    return a;
}

namespace {

// A fixed, non-null pointer that tests compare against the channel argument.
LIBSSH2_CHANNEL *fake_channel() {
    static char token;
    return reinterpret_cast<LIBSSH2_CHANNEL *>(&token);
}

struct Outcome {
    int rc;
    std::string out, err;
};

// Runs in the test process rather than in a child, so g_calls and g_answers can be read
// afterwards; only stdout and stderr are captured.
Outcome write_scripted(const char *buf, int n) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Outcome r;
    r.rc = ssh_channel_write(fake_channel(), buf, n);
    r.err = testing::internal::GetCapturedStderr();
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

TEST(ScriptedChannel, WouldBlockTwiceThenTwoParts) {
    std::string data(1000, 'x');
    // Two would-block answers, then 600 and 400 bytes.
    script({LIBSSH2_ERROR_EAGAIN, LIBSSH2_ERROR_EAGAIN, 600, 400});
    Outcome r = write_scripted(data.data(), 1000);
    EXPECT_EQ(r.rc, 0);
    ASSERT_EQ(g_calls.size(), 4u);
    EXPECT_TRUE(g_answers.empty());
    // The would-block answers repeat the full range from offset 0; after 600 bytes the next call
    // starts at 600 with 400 left.
    const size_t offsets[] = {0, 0, 0, 600}, lengths[] = {1000, 1000, 1000, 400};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(g_calls[i].channel, fake_channel());
        EXPECT_EQ(g_calls[i].stream, 0);
        EXPECT_EQ(g_calls[i].buf, data.data() + offsets[i]) << i;
        EXPECT_EQ(g_calls[i].len, lengths[i]) << i;
    }
    EXPECT_EQ(r.out, "");
    // Each answer, -37 for would-block included, is traced before the next call.
    EXPECT_EQ(r.err,
              "FUNCTION ssh_channel_write(*channel, *buf_ptr, i): 1000\n"
              "write(channel): -37\nwrite(channel): -37\nwrite(channel): 600\nwrite(channel): 400\n");
}

TEST(ScriptedChannel, ErrorAfterAPart) {
    std::string data(500, 'y');
    // 300 bytes, then -7.
    script({300, LIBSSH2_ERROR_SOCKET_SEND});
    Outcome r = write_scripted(data.data(), 500);
    EXPECT_EQ(r.rc, -1);
    ASSERT_EQ(g_calls.size(), 2u);
    // The second call resumes after the 300 bytes already written, with 200 left.
    EXPECT_EQ(g_calls[1].buf, data.data() + 300);
    EXPECT_EQ(g_calls[1].len, 200u);
    // The user message goes to stdout between \r\n pairs and carries the code.
    EXPECT_EQ(r.out, "\r\nNetwork error. Cannot write to SSH session: (-7)\r\n");
    EXPECT_EQ(r.err,
              "FUNCTION ssh_channel_write(*channel, *buf_ptr, i): 500\n"
              "write(channel): 300\nwrite(channel): -7\nCould not write to channel: (-7)\n");
}

TEST(ScriptedChannel, EveryNegativeAnswerButWouldBlockIsAnError) {
    // The values just above and below would-block show that only that exact answer is retried.
    for (ssize_t code : {ssize_t{-1}, ssize_t{LIBSSH2_ERROR_TIMEOUT}, ssize_t{LIBSSH2_ERROR_CHANNEL_CLOSED},
                         ssize_t{LIBSSH2_ERROR_EAGAIN - 1}, ssize_t{LIBSSH2_ERROR_EAGAIN + 1}}) {
        SCOPED_TRACE(code);
        script({code});
        Outcome r = write_scripted("abc", 3);
        EXPECT_EQ(r.rc, -1);
        // One call only, so writing stops at the first error.
        EXPECT_EQ(g_calls.size(), 1u);
        std::string c = std::to_string(code);
        EXPECT_EQ(r.out, "\r\nNetwork error. Cannot write to SSH session: (" + c + ")\r\n");
        EXPECT_NE(r.err.find("Could not write to channel: (" + c + ")\n"), std::string::npos) << r.err;
    }
}

TEST(ScriptedChannel, ZeroBytesMakeOneCall) {
    // A zero-length write still makes one call, with length 0.
    script({0});
    Outcome r = write_scripted("", 0);
    EXPECT_EQ(r.rc, 0);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].len, 0u);
    EXPECT_EQ(r.err, "FUNCTION ssh_channel_write(*channel, *buf_ptr, i): 0\nwrite(channel): 0\n");
}

TEST(ScriptedChannel, ManySmallPartsAndIdleAnswers) {
    std::string data = "0123456789";
    // Answers of 0 or would-block leave the position unchanged; the offsets run 0, 1, 1, 1, 3, 6,
    // 6, and the final 4 bytes reach 10.
    script({1, 0, LIBSSH2_ERROR_EAGAIN, 2, 3, 0, 4});
    Outcome r = write_scripted(data.data(), 10);
    EXPECT_EQ(r.rc, 0);
    ASSERT_EQ(g_calls.size(), 7u);
    const size_t offsets[] = {0, 1, 1, 1, 3, 6, 6};
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(g_calls[i].buf, data.data() + offsets[i]) << i;
        EXPECT_EQ(g_calls[i].len, 10 - offsets[i]) << i;
    }
}

TEST(ScriptedChannel, MessagesComeFromTheCatalogue) {
    // Both the user message, whose stored text has no \r\n around it, and the trace line are
    // translated; the run happens in a child so the catalogue stays out of the test process.
    bvtest::Catalogue cat({{"Network error. Cannot write to SSH session: (%d)", "Netzwerkfehler beim Schreiben: (%d)"},
                           {"Could not write to channel: (%d)\n", "Kanal nicht beschreibbar: (%d)\n"}});
    ASSERT_TRUE(cat.ok()) << cat.error();
    auto r = bvtest::run_child([&] {
        cat.use();
        script({LIBSSH2_ERROR_SOCKET_SEND});
        ssh_channel_write(fake_channel(), "abc", 3);
    });
    EXPECT_EQ(r.out, "\r\nNetzwerkfehler beim Schreiben: (-7)\r\n");
    EXPECT_EQ(r.err,
              "FUNCTION ssh_channel_write(*channel, *buf_ptr, i): 3\nwrite(channel): -7\n"
              "Kanal nicht beschreibbar: (-7)\n");
}

}  // namespace
