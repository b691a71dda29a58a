// The control-panel login address (bv::cpurl_build) from any parts and any
// buffer size, read back here: the configured parts stand in it as they
// are, the user name and the password (or the mask) in percent-encoded
// form that decodes to the original bytes and holds nothing but unreserved
// characters and %XX escapes, so neither can end its parameter or add one.
// An address that does not fit is never cut: the buffer is left as the
// empty text and the length it needs is returned.
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common.h"
#include "internal/cpurl.h"
#include "internal/trace.h"

using bvfuzz::check;

namespace {

constexpr int kParts = 9;
constexpr char kFill = '\x5a';

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // lower case is not what the builder writes
}

// Reads one percent-encoded value: unreserved characters and %XX with
// upper-case digits only; anything else is not a value the builder wrote.
std::optional<std::string> percent_decode(std::string_view v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        auto c = static_cast<unsigned char>(v[i]);
        if (unreserved(c)) {
            out += static_cast<char>(c);
            continue;
        }
        if (c != '%' || i + 2 >= v.size() || hex_value(v[i + 1]) < 0 || hex_value(v[i + 2]) < 0)
            return std::nullopt;
        int b = hex_value(v[i + 1]) * 16 + hex_value(v[i + 2]);
        // an unreserved byte is never escaped
        if (unreserved(static_cast<unsigned char>(b))) return std::nullopt;
        out += static_cast<char>(b);
        i += 2;
    }
    return out;
}

// Takes the given text off the front of the address.
bool take(std::string_view &rest, std::string_view text) {
    if (rest.substr(0, text.size()) != text) return false;
    rest.remove_prefix(text.size());
    return true;
}

// Takes an encoded value up to the next '&' (or the end) and decodes it.
std::optional<std::string> take_value(std::string_view &rest) {
    std::size_t end = rest.find('&');
    std::string_view v = rest.substr(0, end);
    rest.remove_prefix(v.size());
    return percent_decode(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    bvfuzz::Input in{data, size};
    uint8_t mode = in.byte();
    uint16_t nulls = in.u16();  // which parts are null pointers
    uint16_t slack = in.u16();
    // the parts are zero-separated texts; missing ones are empty
    std::string parts[kParts];
    std::string_view rest = in.rest();
    for (auto &p : parts) {
        std::size_t end = rest.find('\0');
        p = std::string(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    const char *ptr[kParts];
    for (int i = 0; i < kParts; ++i) ptr[i] = (nulls >> i) & 1 ? nullptr : parts[i].c_str();
    const bv::CpUrl url{ptr[0], ptr[1], ptr[2], ptr[3], ptr[4], ptr[5], ptr[6], ptr[7], ptr[8]};
    const std::string &protocol = parts[0], &host = parts[1], &port = parts[2], &uri = parts[3],
                      &user_field = parts[4], &passwd_field = parts[6], &extra = parts[8];
    std::string user = ptr[5] ? parts[5] : "", password = ptr[7] ? parts[7] : "";
    const bool masked = mode & 1;
    const bool has_extra = ptr[8] && !extra.empty();

    // the encoder on its own: the length it announces is what it writes
    for (const char *v : {ptr[5], ptr[7]}) {
        std::size_t n = bv::percent_encoded_length(v);
        std::unique_ptr<char[]> enc(new char[n ? n : 1]);
        check(bv::percent_encode(v, enc.get()) == n, "percent_encode wrote another length than announced");
        check(percent_decode(std::string_view(enc.get(), n)) == std::string(v ? v : ""),
              "percent_encode does not decode back");
    }

    // the length the address needs, from the parts
    std::string_view pass_shown = masked ? std::string_view(bv::kMask) : std::string_view();
    std::size_t need = protocol.size() + 3 + host.size() + 1 + port.size() + uri.size() + 1 + user_field.size() + 1 +
                       bv::percent_encoded_length(user.c_str()) + 1 + passwd_field.size() + 1 +
                       (masked ? pass_shown.size() : bv::percent_encoded_length(password.c_str())) +
                       (has_extra ? 1 + extra.size() : 0);
    for (int i : {0, 1, 2, 3, 4, 6})
        if (!ptr[i]) need -= parts[i].size();  // a null part counts as empty
    // sizes around the needed one, and some far from it
    std::size_t cap = (slack & 0x8000) ? (slack & 0x7fff) : need + (slack % 9);
    cap = cap >= 4 ? cap - 4 : 0;
    std::unique_ptr<char[]> out(new char[cap ? cap : 1]);
    std::memset(out.get(), kFill, cap ? cap : 1);
    std::size_t got = bv::cpurl_build(url, masked ? bv::CpPassword::Masked : bv::CpPassword::Encoded, out.get(), cap);
    check(got == need, "the address length differs from its parts");
    if (need >= cap) {
        if (cap > 0) check(out[0] == '\0', "an address that does not fit is not left empty");
        for (std::size_t i = 1; i < cap; ++i) check(out[i] == kFill, "an address that does not fit was written");
        return 0;
    }
    check(out[need] == '\0' && std::strlen(out.get()) == need, "the address is not terminated at its length");

    // read it back
    std::string_view a(out.get(), need);
    auto text = [&](int i) -> std::string_view { return ptr[i] ? std::string_view(parts[i]) : std::string_view(); };
    check(take(a, text(0)) && take(a, "://") && take(a, text(1)) && take(a, ":") && take(a, text(2)) &&
              take(a, text(3)) && take(a, "?") && take(a, text(4)) && take(a, "="),
          "the configured front of the address changed");
    auto u = take_value(a);
    check(u.has_value() && *u == user, "the user name does not decode back");
    check(take(a, "&") && take(a, text(6)) && take(a, "="), "the password field changed");
    if (masked) {
        check(take(a, bv::kMask), "the mask is not in the password's place");
        // the password is nowhere in a masked address, unless another part
        // holds it anyway
        std::string others;
        for (int i = 0; i < kParts; ++i)
            if (i != 7) others += parts[i] + '\x01';
        if (bvfuzz::telling(password, others + password))
            check(std::string_view(out.get(), need).find(password) == std::string_view::npos,
                  "the password in a masked address");
    } else {
        auto p = take_value(a);
        check(p.has_value() && *p == password, "the password does not decode back");
    }
    if (has_extra) check(take(a, "&") && take(a, extra), "the extra parameters changed");
    check(a.empty(), "more after the address");
    return 0;
}
