// Fixtures of the cluster tests: a test database on the main server with
// its copy on a cluster peer, a table of marks on both sides that shows
// which statements ran where, and child processes that run at the same
// time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/db.h"
#include "support/process.h"

namespace bvtest {

// A database of the test's own on the main server (my_config reaches it)
// and the same database on a peer, both with the schema and a table
// `<prefix>marks` (`id`, `v` BLOB) of the tests' own.
class ClusterPair {
public:
    explicit ClusterPair(const Server &peer, const std::string &prefix = "cl_");
    TestDb &db() { return db_; }
    const Server &peer() const { return peer_; }

    // A statement that adds the mark v (escaped for the statement).
    std::string mark(const std::string &v) const;
    // The marks on the peer and on this node, in insert order.
    std::vector<std::string> peer_marks() const;
    std::vector<std::string> local_marks() const;
    // The local_changes row of this node (its value; "-" when there is none).
    std::string local_changes() const;
    // The settings rows of the peer's copy, as "name=value" lines.
    std::vector<std::string> peer_settings() const;

private:
    Server peer_;
    TestDb db_;
};

// A text as a SQL string literal's content (quotes, backslashes and the
// control characters escaped), independently of the library: what the
// client library writes in the server's default mode. None of the escaped
// bytes occurs inside a UTF-8 multibyte sequence, so this holds for utf8mb4
// text and for invalid bytes alike.
std::string sql_escape(const std::string &v);

// The planted secrets that appear in text.
std::vector<std::string> leaked(const std::string &text, const std::vector<std::string> &secrets);

// Seconds since t.
double seconds_since(std::chrono::steady_clock::time_point t);

// A child process that runs fn with its standard output and error captured,
// started now and waited for later (for processes that run at the same time).
class Child {
public:
    explicit Child(const std::function<void()> &fn);
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    Result wait();

private:
    pid_t pid_ = -1;
    int ofd_ = -1, efd_ = -1;
    bool waited_ = false;
};

}  // namespace bvtest
