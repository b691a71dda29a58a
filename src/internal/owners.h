// Owners of the C resources the library uses: each releases its resource
// in its destructor, so every path closes what it opened.
#pragma once

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <mysql.h>
#include <openssl/evp.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace bv {

struct FileCloser {
    void operator()(FILE *f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct BioFree {
    void operator()(BIO *b) const noexcept { BIO_free_all(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

struct PkeyFree {
    void operator()(EVP_PKEY *k) const noexcept { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX *c) const noexcept { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

struct AddrInfoFree {
    void operator()(addrinfo *a) const noexcept { freeaddrinfo(a); }
};
using AddrInfo = std::unique_ptr<addrinfo, AddrInfoFree>;

struct MallocFree {
    void operator()(void *p) const noexcept { std::free(p); }
};
template <typename T>
using Malloced = std::unique_ptr<T, MallocFree>;

// A file descriptor that is closed when the owner goes.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd &operator=(Fd &&o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// A result set of the database client library.
struct ResFree {
    void operator()(MYSQL_RES *r) const noexcept { mysql_free_result(r); }
};
using Res = std::unique_ptr<MYSQL_RES, ResFree>;

// A fixed working buffer that holds secrets: wiped when it goes.
template <std::size_t N>
class SecretBuf {
public:
    SecretBuf() = default;
    SecretBuf(const SecretBuf &) = delete;
    SecretBuf &operator=(const SecretBuf &) = delete;
    ~SecretBuf() { OPENSSL_cleanse(buf_, N); }
    char *data() { return buf_; }
    unsigned char *bytes() { return reinterpret_cast<unsigned char *>(buf_); }
    static constexpr std::size_t size() { return N; }
    void wipe() { OPENSSL_cleanse(buf_, N); }

private:
    char buf_[N] = {};
};

}  // namespace bv
