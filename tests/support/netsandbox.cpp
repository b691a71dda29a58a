/*
 * Builds the network fixtures a test runs against. enter_net_sandbox() isolates a child process in
 * new network and mount namespaces. The socket helpers then create listening, full-queue and
 * refused endpoints on loopback, and probe whether they connect. make_addr() turns numeric text
 * into a socket address for all of them, and bound_port() reads back the port the kernel chose
 * when port 0 was asked.
 */
#include "support/netsandbox.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace bvtest {

namespace {

std::string sys_error(const std::string &what) { return what + ": " + std::strerror(errno); }

bool put_file(const std::string &path, const std::string &content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
    return static_cast<bool>(f);
}

// Tries IPv4 first, then IPv6; names are not resolved. Returns the address length that bind and
// connect expect.
socklen_t make_addr(const std::string &addr, int port, sockaddr_storage &ss) {
    std::memset(&ss, 0, sizeof ss);
    auto *v4 = reinterpret_cast<sockaddr_in *>(&ss);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    if (inet_pton(AF_INET, addr.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        return sizeof *v4;
    }
    if (inet_pton(AF_INET6, addr.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        return sizeof *v6;
    }
    throw std::runtime_error("not a numeric address: " + addr);
}

// After binding port 0 this gives the free port the kernel picked.
int bound_port(int fd) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) throw std::runtime_error("getsockname");
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
}

}  // namespace

std::string enter_net_sandbox(const std::string &dir, const std::string &hosts_file) {
    // unshare needs CAP_SYS_ADMIN. Failures are returned as text instead of thrown, because the
    // function runs in a child process.
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return sys_error("unshare");
    // Makes every mount private, recursively, so the bind mounts below stay inside this namespace
    // and do not propagate to the host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return sys_error("mount private");

    // A new network namespace has only "lo", and it is down. Its flags are read and then set with
    // IFF_UP through an ordinary datagram socket.
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return sys_error("socket");
    ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::strcpy(ifr.ifr_name, "lo");
    bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    ::close(s);
    if (!up) return sys_error("loopback up");

    std::string hosts = dir + "/hosts", resolv = dir + "/resolv.conf";
    // A timeout of 1 s and a single attempt make lookups that miss the hosts file fail within
    // about a second.
    if (!put_file(hosts, hosts_file) || !put_file(resolv, "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"))
        return "cannot write the sandbox files";
    if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return sys_error("bind /etc/hosts");
    struct stat st;
    // A bind mount needs an existing target, so resolv.conf is covered only where the system has
    // one.
    if (::stat("/etc/resolv.conf", &st) == 0 &&
        ::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
        return sys_error("bind /etc/resolv.conf");
    // ::1 appears on the loopback interface shortly after it comes up.
    for (int i = 0; i < 100; ++i) {
        // Up to 100 attempts 10 ms apart, about one second. Success is returned even if ::1 never
        // becomes bindable.
        int t = ::socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_storage ss;
        socklen_t len = make_addr("::1", 0, ss);
        bool ok = t >= 0 && ::bind(t, reinterpret_cast<sockaddr *>(&ss), len) == 0;
        if (t >= 0) ::close(t);
        if (ok) break;
        ::usleep(10000);
    }
    return {};
}

Listener::Listener(const std::string &addr, int port, int backlog) {
    sockaddr_storage ss;
    socklen_t len = make_addr(addr, port, ss);
    fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error(sys_error("socket"));
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&ss), len) != 0 || ::listen(fd_, backlog) != 0) {
        ::close(fd_);
        throw std::runtime_error(sys_error("listen on " + addr));
    }
    port_ = bound_port(fd_);
}

Listener::~Listener() {
    if (fd_ >= 0) ::close(fd_);
}

Blackhole::Blackhole(const std::string &addr, int port) : listener_(addr, port, 0) {
    sockaddr_storage ss;
    socklen_t len = make_addr(addr, listener_.port(), ss);
    // Connects to the listener's own port. With backlog 0, this one connection fills the accept
    // queue and is never accepted; the connect still completes, because the kernel finishes the
    // handshake without accept().
    filler_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (filler_ < 0 || ::connect(filler_, reinterpret_cast<sockaddr *>(&ss), len) != 0)
        throw std::runtime_error(sys_error("filling the accept queue"));
}

Blackhole::~Blackhole() {
    if (filler_ >= 0) ::close(filler_);
}

int refused_port(const std::string &addr) {
    sockaddr_storage ss;
    socklen_t len = make_addr(addr, 0, ss);
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Binds port 0 to learn a free port and closes the socket without listen(), so connections to
    // that port are refused.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0)
        throw std::runtime_error(sys_error("bind"));
    int port = bound_port(fd);
    ::close(fd);
    return port;
}

bool connects_within(const std::string &addr, int port, int wait_ms) {
    sockaddr_storage ss;
    socklen_t len = make_addr(addr, port, ss);
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = false;
    // On loopback a non-blocking connect can finish at once. EINPROGRESS means it is pending, and
    // POLLOUT plus SO_ERROR give the outcome. A timeout or any other errno yields false.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&ss), len) == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, wait_ms) > 0) {
            int err = 0;
            socklen_t l = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l);
            ok = err == 0;
        }
    }
    ::close(fd);
    return ok;
}

int open_fds() {
    int n = 0;
    DIR *d = ::opendir("/proc/self/fd");
    if (!d) return -1;
    // Skips "." and "..", so three descriptors plus the directory's own give 4 - 1 = 3. Returns -1
    // when the directory cannot be opened.
    while (dirent *e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n - 1;  // the directory's own descriptor
}

std::vector<std::string> resolve_all(const std::string &name) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo would list each address once per type. A lookup failure
    // returns an empty list.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    std::vector<std::string> out;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return out;
    for (addrinfo *ai = res; ai; ai = ai->ai_next) {
        char text[INET6_ADDRSTRLEN] = "";
        const void *a = ai->ai_family == AF_INET
                            ? static_cast<const void *>(&reinterpret_cast<sockaddr_in *>(ai->ai_addr)->sin_addr)
                            : static_cast<const void *>(&reinterpret_cast<sockaddr_in6 *>(ai->ai_addr)->sin6_addr);
        ::inet_ntop(ai->ai_family, a, text, sizeof text);
        out.emplace_back(text);
    }
    ::freeaddrinfo(res);
    return out;
}

std::map<std::string, std::string> parse_kv(const std::string &text) {
    std::map<std::string, std::string> kv;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        // Splits at the first '=' as read_env does; a repeated key keeps its last value.
        if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return kv;
}

}  // namespace bvtest
