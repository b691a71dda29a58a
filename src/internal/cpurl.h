// The control-panel login address of a server: the panel's protocol, the
// server's host, the panel's port and request path, and the login as query
// parameters:
//
//     protocol://host:port request_uri ?user_field=USER&passwd_field=PASS
//     protocol://host:port request_uri ?user_field=USER&passwd_field=PASS&extra_vars
//
// (without the blanks; the long form when extra_vars is not empty). USER and
// PASS are percent-encoded: the unreserved characters of URIs (letters,
// digits, "-", ".", "_", "~") stay, every other byte becomes "%XX" with two
// upper-case hexadecimal digits, so a password holding "&", "#", "%", "+",
// "/", "@", ":" or a blank still logs in and cannot add or change
// parameters. Everything else is taken as the panel is configured.
//
// Works on the caller's buffers only (no allocation, no database), so it can
// be fed any input on its own.
#pragma once

#include <cstddef>

namespace bv {

// The parts of one address; a null part counts as the empty text.
struct CpUrl {
    const char *protocol;
    const char *host;
    const char *port;
    const char *request_uri;
    const char *user_field;
    const char *username;
    const char *passwd_field;
    const char *password;
    const char *extra_vars;
};

// What stands in the password's place.
enum class CpPassword {
    Encoded,  // the password, percent-encoded: the address itself
    Masked,   // the trace mask, as it is: the address as the trace shows it
};

// The length of text once percent-encoded.
std::size_t percent_encoded_length(const char *text);

// Writes text percent-encoded to out, which has room for
// percent_encoded_length(text) bytes (no terminator is written); returns
// the number of bytes written.
std::size_t percent_encode(const char *text, char *out);

// Writes the address and its terminator into out (size bytes) and returns
// its length. An address of size characters or more is never cut: out is
// then left as the empty text (when size > 0) and the length it would have
// had is returned, so `cpurl_build(...) >= size` tells the caller it did
// not fit.
std::size_t cpurl_build(const CpUrl &url, CpPassword password, char *out, std::size_t size);

}  // namespace bv
