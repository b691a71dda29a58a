// Name resolution, TCP connect with a time-out and the SIGINT handling that
// lets a user break a connection attempt.
#include <arpa/inet.h>
#include <fcntl.h>
#include <libintl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "brivane/defines.h"
#include "brivane/libbvl.h"
#include "internal/i18n.h"
#include "internal/owners.h"
#include "internal/trace.h"

namespace {

// The text form of the address of one resolver entry; false when it does
// not fit into size bytes (or the family is neither IPv4 nor IPv6).
bool address_text(const addrinfo *ai, char *dst, int size) {
    if (size <= 0) return false;
    const void *addr = nullptr;
    if (ai->ai_family == AF_INET)
        addr = &reinterpret_cast<const sockaddr_in *>(ai->ai_addr)->sin_addr;
    else if (ai->ai_family == AF_INET6)
        addr = &reinterpret_cast<const sockaddr_in6 *>(ai->ai_addr)->sin6_addr;
    else
        return false;
    return inet_ntop(ai->ai_family, addr, dst, static_cast<socklen_t>(size)) != nullptr;
}

bool interrupted() { return sigint_received == 'Y'; }

// A failed change of the socket mode: -5 for the caller, or the end of the
// process when the caller asked for that.
int mode_failure(const char *msgid, int err, int ret) {
    // the catalogue text as it stands (msgid holds no conversions)
    std::fputs(dgettext("brivane", msgid), stderr);
    bv::trace("fcntl (sockfd): %s\n", std::strerror(err));
    if (ret == 0) cleanup_n_exit(1, nullptr);
    return -5;
}

// Async-signal-safe: writes a finished text to standard error.
void write_text(const char *s, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(STDERR_FILENO, s, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        s += w;
        n -= static_cast<size_t>(w);
    }
}

}  // namespace

extern "C" {

int bv_resolve(const char *hostname, int ai_family, int size, char *ip_addr) {
    bv::trace("FUNCTION bv_resolve(hostname, ai_family, size, *ip_addr): %s, %d, %d\n", bv::show(hostname), ai_family,
              size);
    bv::trace("bv_resolve: %s (%d)\n", bv::show(hostname), ai_family);

    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = ai_family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = 0;
    hints.ai_protocol = 0;

    addrinfo *res = nullptr;
    int rc = getaddrinfo(hostname, nullptr, &hints, &res);
    bv::AddrInfo list(res);
    if (rc != 0) {
        bv::trace("getaddrinfo: (%d) %s\n", rc, gai_strerror(rc));
        return -1;
    }
    if (!list) return -2;

    bool fits = address_text(list.get(), ip_addr, size);

    for (const addrinfo *ai = list.get(); ai; ai = ai->ai_next) {
        char text[IPADDR_LEN] = "";
        address_text(ai, text, sizeof text);
        bv::trace("bv_resolve: IP: %s\n", text);
    }
    return fits ? 0 : -3;
}

int tcp_connect(int *sockfd, const char *host, int port, int timeout, int ret) {
    bv::trace("FUNCTION tcp_connect(*sockfd, host, port, timeout, ret): %s, %d, %d, %d\n", bv::show(host), port,
              timeout, ret);
    bv::trace("tcp_connect: %s:%d, %d\n", bv::show(host), port, timeout);
    int saved_flags = -1;

    // A port outside the TCP range would reach the resolver cut or wrapped
    // around and name another port: refuse it as a service the resolver
    // does not know.
    if (port < 0 || port > 65535) {
        bv::trace("getaddrinfo: (%d) %s\n", EAI_SERVICE, gai_strerror(EAI_SERVICE));
        return -1;
    }

    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    hints.ai_protocol = 0;

    char port_text[6];
    std::snprintf(port_text, sizeof port_text, "%d", port);

    addrinfo *res = nullptr;
    int rc = getaddrinfo(host, port_text, &hints, &res);
    bv::AddrInfo list(res);
    if (rc != 0) {
        bv::trace("getaddrinfo: (%d) %s\n", rc, gai_strerror(rc));
        return -1;
    }

    bv::Fd sock;
    bool connected = false;
    for (const addrinfo *ai = list.get(); ai; ai = ai->ai_next) {
        sock.reset(::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
        if (!sock) continue;
        *sockfd = sock.get();

        if (timeout > 0) {
            saved_flags = ::fcntl(sock.get(), F_GETFL);
            if (saved_flags < 0) {
                int err = errno;
                sock.reset();
                list.reset();
                return mode_failure(N_("Could not get socket mode\n"), err, ret);
            }
            if (::fcntl(sock.get(), F_SETFL, saved_flags | O_NONBLOCK) < 0) {
                int err = errno;
                sock.reset();
                list.reset();
                return mode_failure(N_("Could not set socket non-blocking mode\n"), err, ret);
            }
        }

        if (::connect(sock.get(), ai->ai_addr, ai->ai_addrlen) == 0) {
            connected = true;
            break;
        }
        int err = errno;
        if (timeout > 0 && err == EINPROGRESS) {
            bv::trace("connect(): in progress...\n");
            int counter = timeout;
            for (;;) {
                // poll rather than select: it watches a descriptor of any number.
                pollfd p{};
                p.fd = sock.get();
                p.events = POLLOUT;
                int n = ::poll(&p, 1, 1000);
                if (n > 0) {
                    // Writable also means that the attempt has ended in an
                    // error (a refusal, say): only a clean end is a connection.
                    int soerr = 0;
                    socklen_t len = sizeof soerr;
                    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &soerr, &len) < 0) soerr = errno;
                    if (soerr == 0) {
                        bv::trace("Connected successfully\n");
                        connected = true;
                    } else {
                        bv::trace("connect(): (%d) %s\n", soerr, std::strerror(soerr));
                    }
                    break;
                }
                if (n == 0) {
                    bv::trace("select(): timeout (%d - %d)\n", timeout, counter);
                    if (interrupted()) break;
                    if (--counter > 0) continue;
                    break;
                }
                int werr = errno;
                bv::trace("select(): (%d) %s\n", werr, std::strerror(werr));
                bv::message(stderr, "Error waiting for connection\n");
                break;
            }
            if (connected) break;
        } else {
            bv::trace("connect(): (%d) %s\n", err, std::strerror(err));
        }

        sock.reset();
        if (interrupted()) break;
    }
    list.reset();

    if (interrupted()) {
        sock.reset();
        bv::trace("Connection interrupted by user\n");
        return -3;
    }
    if (!connected) {
        bv::trace("Could not connect\n");
        return -2;
    }
    if (timeout > 0 && ::fcntl(sock.get(), F_SETFL, saved_flags) < 0) {
        int err = errno;
        sock.reset();
        return mode_failure(N_("Could not restore socket mode\n"), err, ret);
    }
    *sockfd = sock.release();
    return 0;
}

void sigint_handler(int signum) {
    int saved_errno = errno;

    // "FUNCTION sigint_handler(signum): <signum>\n", formatted by hand.
    static const char head[] = "FUNCTION sigint_handler(signum): ";
    char line[sizeof head + 16];
    std::memcpy(line, head, sizeof head - 1);
    size_t n = sizeof head - 1;
    char digits[12];
    size_t d = 0;
    unsigned int v = signum < 0 ? 0u - static_cast<unsigned int>(signum) : static_cast<unsigned int>(signum);
    do {
        digits[d++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (signum < 0) line[n++] = '-';
    while (d > 0) line[n++] = digits[--d];
    line[n++] = '\n';
    write_text(line, n);

    sigint_received = 'Y';

    static const char received[] = "Interrupt signal received\n";
    write_text(received, sizeof received - 1);
    errno = saved_errno;
}

void enable_sigint(void) {
    bv::trace("FUNCTION enable_sigint()\n");
    struct sigaction sa;
    struct sigaction old;
    std::memset(&sa, 0, sizeof sa);
    std::memset(&old, 0, sizeof old);
    sa.sa_handler = sigint_handler;
    sigemptyset(&sa.sa_mask);
    // no SA_RESTART: the signal breaks a blocking connect or a wait at once
    sa.sa_flags = 0;
    if (::sigaction(SIGINT, &sa, &old) < 0) {
        bv::trace("Could not setup SIGINT handler: %s\n", std::strerror(errno));
        return;
    }
    if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_DFL)
        bv::trace("SIGINT handler was DEFAULT\n");
    else if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN)
        bv::trace("SIGINT was IGNOREd\n");
    else
        bv::trace("SIGINT handler was CUSTOM\n");
    bv::trace("SIGINT handler setup\n");
}

void disable_sigint(void) {
    bv::trace("FUNCTION disable_sigint()\n");
    // Ignore first, then clear: a signal between the two cannot leave the
    // flag set behind.
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    sigint_received = 'N';
}

}  // extern "C"
