/*
 * Builds the control-panel login address into a caller's buffer in two passes. cpurl_build first
 * adds up the exact length from the lengths of the parts and percent_encoded_length, and only when
 * that fits does a Writer append the pieces, with percent_encode writing the encoded user and
 * password straight into the buffer. Both encoding functions share unreserved() as their only
 * test, so the counted length and the written length agree. A null part reads as empty through
 * text().
 */
#include "internal/cpurl.h"

#include <cstring>

#include "internal/trace.h"

namespace bv {

namespace {

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

const char *text(const char *s) { return s ? s : ""; }

// Appends pieces to a buffer whose room has been checked beforehand.
class Writer {
public:
    explicit Writer(char *out) : out_(out) {}
    void put(const char *s) {
        std::size_t n = std::strlen(s);
        std::memcpy(out_ + len_, s, n);
        len_ += n;
    }
    void encoded(const char *s) { len_ += percent_encode(s, out_ + len_); }
    std::size_t length() const { return len_; }

private:
    char *out_;
    std::size_t len_ = 0;
};

}  // namespace

std::size_t percent_encoded_length(const char *s) {
    std::size_t n = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text(s)); *p; ++p)
        n += unreserved(*p) ? 1 : 3;
    return n;
}

std::size_t percent_encode(const char *s, char *out) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::size_t n = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text(s)); *p; ++p) {
        if (unreserved(*p)) {
            out[n++] = static_cast<char>(*p);
        } else {
            out[n++] = '%';
            // Each byte that is not unreserved takes three bytes, high nibble first: "&" (0x26)
            // becomes "%", digits[2], digits[6], which is "%26".
            out[n++] = digits[*p >> 4];
            out[n++] = digits[*p & 0x0f];
        }
    }
    return n;
}

std::size_t cpurl_build(const CpUrl &u, CpPassword password, char *out, std::size_t size) {
    const bool extra = text(u.extra_vars)[0] != '\0';
    const std::size_t pass_len =
        password == CpPassword::Masked ? std::strlen(kMask) : percent_encoded_length(u.password);
    // protocol "://" host ":" port request_uri "?" user_field "=" USER "&"
    // passwd_field "=" PASS ["&" extra_vars]
    std::size_t len = std::strlen(text(u.protocol)) + 3 + std::strlen(text(u.host)) + 1 + std::strlen(text(u.port)) +
                      std::strlen(text(u.request_uri)) + 1 + std::strlen(text(u.user_field)) + 1 +
                      percent_encoded_length(u.username) + 1 + std::strlen(text(u.passwd_field)) + 1 + pass_len;
    if (extra) len += 1 + std::strlen(u.extra_vars);
    // The check is >= and not >, because one byte must remain for the terminator: a 20-character
    // address needs size 21.
    if (len >= size) {
        // With size 0 there is no byte to clear, so out is not touched at all.
        if (size > 0) out[0] = '\0';
        return len;
    }
    Writer w(out);
    w.put(text(u.protocol));
    w.put("://");
    w.put(text(u.host));
    w.put(":");
    w.put(text(u.port));
    w.put(text(u.request_uri));
    w.put("?");
    w.put(text(u.user_field));
    w.put("=");
    w.encoded(u.username);
    w.put("&");
    w.put(text(u.passwd_field));
    w.put("=");
    if (password == CpPassword::Masked)
        w.put(kMask);
    else
        w.encoded(u.password);
    if (extra) {
        w.put("&");
        w.put(u.extra_vars);
    }
    out[w.length()] = '\0';
    return w.length();
}

}  // namespace bv
