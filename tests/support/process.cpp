/*
 * Runs code and commands in child processes and returns their exit status, signal and captured
 * output, next to small file, encoding and assertion helpers. run_child() and run_cmd() fork and
 * point the child's standard output and error at unlinked temporary files. wait_child() reads both
 * back only after the child has ended, so a child with much output never blocks on a full pipe.
 * sh(), sha1sum() and the openssl helpers report a non-zero status as a gtest failure and still
 * return the output.
 */
#include "support/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace bvtest {

namespace {

std::string slurp_fd(int fd) {
    std::string s;
    ::lseek(fd, 0, SEEK_SET);
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
}

int temp_fd() {
    char name[] = "/tmp/bvtest-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp");
    ::unlink(name);
    return fd;
}

Result wait_child(pid_t pid, int ofd, int efd) {
    Result r;
    int st = 0;
    // Retries when a signal interrupts the wait.
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
    r.out = slurp_fd(ofd);
    r.err = slurp_fd(efd);
    ::close(ofd);
    ::close(efd);
    return r;
}

}  // namespace

Result run_child(const std::function<void()> &fn) {
    // Flushes all streams before fork; otherwise the child would inherit and write the parent's
    // pending buffered output a second time.
    std::fflush(nullptr);
    int ofd = temp_fd(), efd = temp_fd();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(ofd, 1);
        ::dup2(efd, 2);
        fn();
        std::fflush(nullptr);
        // _Exit skips atexit handlers and static destructors, so the child does not run the
        // parent's cleanup.
        std::_Exit(0);
    }
    return wait_child(pid, ofd, efd);
}

Result run_cmd(const std::vector<std::string> &argv, const std::map<std::string, std::optional<std::string>> &env,
               const std::string &input) {
    std::fflush(nullptr);
    int ofd = temp_fd(), efd = temp_fd(), ifd = temp_fd();
    if (!input.empty() && ::write(ifd, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        throw std::runtime_error("write");
    ::lseek(ifd, 0, SEEK_SET);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(ifd, 0);
        ::dup2(ofd, 1);
        ::dup2(efd, 2);
        // A value sets the variable, and an empty optional removes it from the child's
        // environment.
        for (const auto &[k, v] : env) {
            if (v)
                ::setenv(k.c_str(), v->c_str(), 1);
            else
                ::unsetenv(k.c_str());
        }
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
        // 127 is the status a shell gives for a command it cannot run; the message goes to the
        // captured stderr.
        std::_Exit(127);
    }
    ::close(ifd);
    return wait_child(pid, ofd, efd);
}

TempDir::TempDir() {
    char name[] = "/tmp/bvtest-dir-XXXXXX";
    if (!::mkdtemp(name)) throw std::runtime_error("mkdtemp");
    path_ = name;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string &path, const std::string &content, int mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    ::fchmod(fd, static_cast<mode_t>(mode));
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
}

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string sh(const std::string &cmdline) {
    Result r = run_cmd({"/bin/sh", "-c", cmdline});
    EXPECT_EQ(r.status, 0) << cmdline << "\n" << r.err;
    return r.out;
}

std::string sha1sum(const std::string &bytes) {
    TempDir d;
    write_file(d.file("t"), bytes);
    return sh("sha1sum " + d.file("t")).substr(0, 40);
}

std::string hex(const std::string &bytes) {
    static const char *d = "0123456789abcdef";
    std::string h;
    for (unsigned char c : bytes) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

std::string unhex(const std::string &h) {
    std::string b;
    // Reads two digits at a time; an odd trailing digit is dropped, so "abc" gives one byte 0xab.
    // A non-hex pair throws from stoi.
    for (size_t i = 0; i + 1 < h.size(); i += 2) b += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return b;
}

std::string openssl_b64(const std::string &bytes) {
    auto r = run_cmd({"openssl", "base64", "-A"}, {}, bytes);
    EXPECT_EQ(r.status, 0) << r.err;
    while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
    return r.out;
}

std::string openssl_rand(int n) {
    auto r = run_cmd({"openssl", "rand", std::to_string(n)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), static_cast<std::size_t>(n));
    return r.out;
}

std::string text_of(std::size_t n, char seed) {
    std::string s;
    // Printable characters from '!' (33) to 'z' (122). With seed 'A' (65), i=0 gives 33+65 = 'b'
    // and i=1 gives 33+72 = 'i'.
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('!' + (seed + i * 7) % 90);
    return s;
}

::testing::AssertionResult in_order(const std::string &text, const std::vector<std::string> &lines) {
    size_t pos = 0;
    for (const auto &l : lines) {
        size_t p = text.find(l, pos);
        if (p == std::string::npos)
            return ::testing::AssertionFailure() << "missing (in order) \"" << l << "\" in:\n" << text;
        // Each search starts after the end of the previous match, so the lines must appear in this
        // order without overlapping.
        pos = p + l.size();
    }
    return ::testing::AssertionSuccess();
}

std::string tool_path(const std::string &name) { return std::string(BVTEST_TOOL_DIR) + "/" + name; }

}  // namespace bvtest
