// Running code and commands in child processes, with their output and
// exit status captured: for operations that end the process and for the
// command line tools.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bvtest {

struct Result {
    int status = -1;     // exit status, or -1 when the child was killed
    int signal = 0;      // the signal that killed it, if any
    std::string out;     // standard output
    std::string err;     // standard error
};

// Runs fn in a forked child with its standard output and error captured.
// When fn returns, the child flushes stdio and exits with status 0.
Result run_child(const std::function<void()> &fn);

// Runs a command; env entries are set (an empty optional unsets the name).
Result run_cmd(const std::vector<std::string> &argv,
               const std::map<std::string, std::optional<std::string>> &env = {},
               const std::string &input = {});

// A fresh temporary directory, removed with its content when the owner goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void write_file(const std::string &path, const std::string &content, int mode = 0600);
std::string read_file(const std::string &path);
// The output of a shell command line; fails the test when it exits non-zero.
std::string sh(const std::string &cmdline);
// The hexadecimal SHA-1 of the bytes by the sha1sum command (they go
// through a file, so that no shell quoting touches them).
std::string sha1sum(const std::string &bytes);
std::string hex(const std::string &bytes);
std::string unhex(const std::string &hex);

// Base64 of bytes on one line, as the openssl command line writes it.
std::string openssl_b64(const std::string &bytes);
// n random bytes from the openssl command line.
std::string openssl_rand(int n);
// Printable text of n characters that differs with seed.
std::string text_of(std::size_t n, char seed);
// The lines appear in text in this order (other lines may come between).
::testing::AssertionResult in_order(const std::string &text, const std::vector<std::string> &lines);

// Where the built commands are.
std::string tool_path(const std::string &name);

}  // namespace bvtest
