#include "internal/guard.h"

#include <cstring>

#include "brivane/base64.h"
#include "internal/dbquery.h"
#include "internal/trace.h"

namespace bv {

namespace {

bool in_alphabet(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

// The decoder's own rules, counted instead of written: a leading "+ " is
// skipped while the groups are still counted on the whole length, so that
// the last group of such a text reaches its terminator and fails; in each
// group the first two characters are alphabet characters, the last two
// alphabet characters or '='; a group yields one byte when its third
// character is '=', else two when its fourth is, else three.
long decoded_length(const char *text, std::uint32_t len) {
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    std::uint32_t groups = len / 4;
    std::uint32_t avail = len;
    if (len >= 2 && p[0] == '+' && p[1] == ' ') {
        p += 2;
        avail -= 2;
    }
    if (avail == 0 || p[0] == '\0') return -1;
    if (groups > avail / 4) return -1;
    long n = 0;
    for (std::uint32_t g = 0; g < groups; ++g, p += 4) {
        if (!in_alphabet(p[0]) || !in_alphabet(p[1])) return -1;
        if (p[2] != '=' && !in_alphabet(p[2])) return -1;
        if (p[3] != '=' && !in_alphabet(p[3])) return -1;
        n += p[2] == '=' ? 1 : (p[3] == '=' ? 2 : 3);
    }
    return n;
}

PatternStatus decode_pattern(const char *stored, GuardPattern &out) {
    out.len = 0;
    out.text[0] = '\0';
    std::size_t text_len = std::strlen(stored);
    // A text that long decodes to far more than the buffer holds.
    if (text_len > UINT32_MAX) return PatternStatus::TooLong;
    auto len = static_cast<std::uint32_t>(text_len);
    long want = decoded_length(stored, len);
    if (want < 0) return PatternStatus::NotBase64;
    if (want > REGEX_LEN) return PatternStatus::TooLong;
    std::uint32_t got = 0;
    if (base64_decode(stored, len, reinterpret_cast<unsigned char *>(out.text), &got) != B64_OK ||
        got != static_cast<std::uint32_t>(want)) {
        std::memset(out.text, 0, sizeof out.text);
        return PatternStatus::NotBase64;
    }
    if (got == 0 || std::memchr(out.text, '\0', got) != nullptr) {
        std::memset(out.text, 0, got + 1);
        return PatternStatus::Unusable;
    }
    out.text[got] = '\0';
    out.len = got;
    return PatternStatus::Ok;
}

PatternStatus set_up_pattern(const char *stored, const char *name, int index, GuardPattern &buf, regex_t *preg,
                             char *error, std::size_t error_len) {
    PatternStatus s = decode_pattern(stored, buf);
    if (s != PatternStatus::Ok) return s;
    trace("regex [%d]: %s -> %s (%s)\n", index, stored, buf.text, col(name));
    int rc = regcomp(preg, buf.text, kGuardRegexFlags);
    if (rc != 0) {
        if (error_len > 0) regerror(rc, preg, error, error_len);
        return PatternStatus::NotCompiled;
    }
    return PatternStatus::Ok;
}

}  // namespace bv
