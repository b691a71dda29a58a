/*
 * Checks and reads a secret file through one descriptor: fstat on the opened file means the
 * checked file is the one read, and every failure path wipes both the read buffer and the output.
 */
#include "internal/secretfile.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/owners.h"

namespace bv {

void wipe(std::string &s) {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

// Clearing out first means a failure before any read still leaves it empty.
std::string read_secret_file(const char *path, std::string &out, std::size_t limit) {
    wipe(out);
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::string("cannot open: ") + std::strerror(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::string("cannot stat: ") + std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return "owned by neither root nor the effective user";
    if (st.st_mode & S_IRWXO) return "grants access to others";
    if (st.st_mode & S_IWGRP) return "writable by its group";
    // Reserve once so that the secret is never copied by a reallocation.
    out.reserve(limit + 1);
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            // An interrupted read is retried, not reported.
            if (errno == EINTR) continue;
            OPENSSL_cleanse(buf, sizeof buf);
            wipe(out);
            return std::string("read error: ") + std::strerror(errno);
        }
        if (n == 0) break;
        // The size check runs before appending, so out never grows past limit and the reserved
        // capacity holds; a file exactly limit bytes long is accepted.
        if (out.size() + static_cast<std::size_t>(n) > limit) {
            OPENSSL_cleanse(buf, sizeof buf);
            wipe(out);
            return "too large";
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    OPENSSL_cleanse(buf, sizeof buf);
    return {};
}

}  // namespace bv
