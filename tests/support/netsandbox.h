// A private network and mount namespace for tests that resolve names and
// open connections: only a loopback interface, a hosts file and a resolver
// configuration of the test's own, so that no packet leaves the namespace
// and no lookup reaches a real name server.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace bvtest {

// Call in a child process (run_child). Enters new network and mount
// namespaces, brings up the loopback interface (127.0.0.1/8 and ::1) and
// puts hosts_file over /etc/hosts and a resolver configuration that points
// at 127.0.0.1 (where nothing answers) over /etc/resolv.conf. dir is a
// directory for the two files. Returns an empty text on success, else what
// failed (for example when the test does not run as root).
std::string enter_net_sandbox(const std::string &dir, const std::string &hosts_file);

// A listening TCP socket on a loopback address ("127.0.0.1", "::1", ...),
// on the given port or a free one (port 0).
class Listener {
public:
    Listener(const std::string &addr, int port = 0, int backlog = 16);
    ~Listener();
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;
    int port() const { return port_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// An address and port that never answer: a listener with a backlog of 0
// whose accept queue is already full, so the kernel drops further SYNs.
class Blackhole {
public:
    explicit Blackhole(const std::string &addr, int port = 0);
    ~Blackhole();
    Blackhole(const Blackhole &) = delete;
    Blackhole &operator=(const Blackhole &) = delete;
    int port() const { return listener_.port(); }

private:
    Listener listener_;
    int filler_ = -1;
};

// A port on addr where nothing listens (connections are refused).
int refused_port(const std::string &addr);

// Connects a non-blocking socket to addr:port and waits up to wait_ms;
// true when the connection was made (a check of the fixtures above).
bool connects_within(const std::string &addr, int port, int wait_ms);

// The open descriptors of this process (/proc/self/fd).
int open_fds();

// The addresses the system resolver gives for name (stream sockets, both
// families), in the resolver's order.
std::vector<std::string> resolve_all(const std::string &name);

// Parses "key=value" lines.
std::map<std::string, std::string> parse_kv(const std::string &text);

}  // namespace bvtest
