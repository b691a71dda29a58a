/*
 * Starts a private sshd on a free loopback port and logs in to it with libssh2. The Sshd
 * constructor makes ed25519 host and client keys in its TempDir and puts the client public key
 * into authorized_keys. It then calls start_once up to five times; each try writes a new config,
 * forks and execs sshd, and polls until the server greets or exits. stop sends SIGTERM, then
 * SIGKILL if the child does not exit. SshSession connects to the server's port, does the handshake
 * and authenticates with the client key; fail keeps only the first error.
 */
#include "support/sshd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

namespace bvtest {

namespace {

// Binding to port 0 makes the kernel pick an unused port, which getsockname reads back before the
// socket is closed; 0 means some step failed. The port is only known to be free at that moment, so
// sshd can still fail to bind it, and the constructor's retries cover that case.
int free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) ::close(fd);
    return port;
}

// Returns a connected descriptor, or -1 with any opened socket closed.
int connect_loopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// True when the server at port greets with an SSH banner.
bool greets(int port) {
    int fd = connect_loopback(port);
    if (fd < 0) return false;
    // The two-second receive timeout stops the read from blocking forever on a server that accepts
    // but never sends its banner.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[8] = {};
    // Only four bytes are read, and a short read counts as no greeting.
    ssize_t n = ::read(fd, buf, 4);
    ::close(fd);
    return n == 4 && std::memcmp(buf, "SSH-", 4) == 0;
}

bool keygen(const std::string &path, const std::string &comment) {
    // -N "" gives an empty passphrase, which SshSession's login relies on, and -q keeps ssh-keygen
    // quiet.
    Result r = run_cmd({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", comment, "-f", path});
    return r.status == 0;
}

}  // namespace

Sshd::Sshd() {
    if (const passwd *pw = ::getpwuid(::getuid())) user_ = pw->pw_name;
    // When sshd is missing the constructor returns with error_ set, so ok() is false and no keys
    // are made.
    if (::access("/usr/sbin/sshd", X_OK) != 0) {
        error_ = "/usr/sbin/sshd is not installed";
        return;
    }
    // The privilege separation directory that the openssh-server package
    // normally provides.
    if (::getuid() == 0) ::mkdir("/run/sshd", 0755);
    if (!keygen(dir_.file("host_key"), "bvtest-host") || !keygen(dir_.file("client_key"), "bvtest-client")) {
        error_ = "ssh-keygen failed";
        return;
    }
    // The client key is the only authorized key; ssh-keygen wrote client_key.pub next to
    // client_key.
    write_file(dir_.file("authorized_keys"), read_file(client_pubkey()), 0600);
    // A failed try leaves its reason in error_, so after five failures error_ holds the last
    // reason; a success clears the reasons left by earlier tries.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (start_once()) {
            error_.clear();
            return;
        }
    }
}

Sshd::~Sshd() { stop(); }

bool Sshd::start_once() {
    // Each try takes a fresh port, because a port lost to another process would fail again.
    port_ = free_loopback_port();
    if (port_ == 0) {
        error_ = "no free port";
        return false;
    }
    std::string cfg = dir_.file("sshd_config");
    std::ofstream(cfg) << "ListenAddress " << host_ << ":" << port_ << "\n"
                       << "HostKey " << dir_.file("host_key") << "\n"
                       << "PidFile none\n"
                       << "AuthorizedKeysFile " << dir_.file("authorized_keys") << "\n"
                       << "StrictModes no\n"
                       << "PermitRootLogin yes\n"
                       << "PubkeyAuthentication yes\n"
                       << "PasswordAuthentication no\n"
                       << "KbdInteractiveAuthentication no\n"
                       << "UsePAM no\n"
                       << "UseDNS no\n"
                       << "LogLevel VERBOSE\n";
    std::string log = dir_.file("sshd.log");
    pid_ = ::fork();
    // In the child, stdin comes from /dev/null and stdout and stderr append to sshd.log, so the -e
    // flag sends sshd's messages into the file that log() and the error texts read. A failed exec
    // exits with 127, which the parent sees as an early exit.
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // no server outlives a crashed test
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", cfg.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    // Polls up to 100 times, 50 ms apart. If the child has exited, the start failed and the log
    // explains why; if a banner arrives, the server is ready.
    for (int i = 0; i < 100; ++i) {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            error_ = "sshd ended at start: " + read_file(log);
            return false;
        }
        if (greets(port_)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error_ = "sshd does not answer: " + read_file(log);
    // Stops a server that never answered so the next try starts with no child.
    stop();
    return false;
}

void Sshd::stop() {
    // stop sets pid_ to -1 on every path that reaps the child, so a second call does nothing.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int st = 0;
    // Waits up to 100 × 20 ms = 2 s for SIGTERM to work, then sends SIGKILL and does a blocking
    // wait so no zombie stays.
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
}

std::string Sshd::log() const { return read_file(dir_.file("sshd.log")); }

// Each step returns at the first failure. sock_ and session_ keep their -1 and null defaults until
// set, so the destructor frees exactly what was set up.
SshSession::SshSession(const Sshd &server) {
    if (!server.ok()) {
        fail("no server: " + server.error());
        return;
    }
    if (libssh2_init(0) != 0) {
        fail("libssh2_init");
        return;
    }
    sock_ = connect_loopback(server.port());
    if (sock_ < 0) {
        fail("connect");
        return;
    }
    session_ = libssh2_session_init();
    if (!session_) {
        fail("libssh2_session_init");
        return;
    }
    libssh2_session_set_blocking(session_, 1);
    if (libssh2_session_handshake(session_, sock_) != 0) {
        fail("handshake");
        return;
    }
    // Logs in as the server's user with an empty passphrase, matching the keys that keygen made.
    if (libssh2_userauth_publickey_fromfile(session_, server.user().c_str(), server.client_pubkey().c_str(),
                                            server.client_key().c_str(), "") != 0) {
        fail("public key authentication");
        return;
    }
}

SshSession::~SshSession() {
    if (session_) {
        libssh2_session_disconnect(session_, "done");
        libssh2_session_free(session_);
    }
    if (sock_ >= 0) ::close(sock_);
}

// When a session exists, the libssh2 last-error code and message are appended. Only the first
// failure is kept, and that one is returned.
std::string SshSession::fail(const std::string &what) {
    std::string detail;
    if (session_) {
        char *msg = nullptr;
        int len = 0;
        int code = libssh2_session_last_error(session_, &msg, &len, 0);
        detail = " (" + std::to_string(code) + (msg ? std::string(" ") + msg : std::string()) + ")";
    }
    if (error_.empty()) error_ = what + detail;
    return error_;
}

// With no session it returns null and leaves error_ as it is. A failed exec frees the channel, so
// the caller owns only non-null channels and must pass them to finish.
LIBSSH2_CHANNEL *SshSession::exec(const std::string &command) {
    if (!session_) return nullptr;
    LIBSSH2_CHANNEL *ch = libssh2_channel_open_session(session_);
    if (!ch) {
        fail("open channel");
        return nullptr;
    }
    if (libssh2_channel_exec(ch, command.c_str()) != 0) {
        fail("exec " + command);
        libssh2_channel_free(ch);
        return nullptr;
    }
    return ch;
}

int SshSession::finish(LIBSSH2_CHANNEL *channel) {
    if (!channel) return -1;
    // Blocking mode is set again so the EOF and close waits below block, even if the session was
    // made non-blocking while output was read.
    libssh2_session_set_blocking(session_, 1);
    int status = -1;
    // The exit status is read only after the EOF exchange and the close both succeed; any failure
    // gives -1.
    if (libssh2_channel_send_eof(channel) == 0 && libssh2_channel_wait_eof(channel) == 0 &&
        libssh2_channel_close(channel) == 0 && libssh2_channel_wait_closed(channel) == 0)
        status = libssh2_channel_get_exit_status(channel);
    // The channel is freed in every case, so the caller must not use it afterwards.
    libssh2_channel_free(channel);
    return status;
}

}  // namespace bvtest
