// A stored command guard rule, from its Base64 text to a compiled pattern
// (bv::decoded_length, bv::decode_pattern, bv::set_up_pattern), checked
// against base64_decode into a buffer of its own: a rule decodes exactly
// when that decoding succeeds with 1 to REGEX_LEN bytes and no zero byte
// among them, and then to those bytes; otherwise the pattern buffer keeps
// nothing of the rule and the regex is not touched. What decodes is
// compiled, and the status and error text are those of regcomp on the
// same bytes; every compiled pattern is released (a failed compilation
// holds nothing to release).
#include <regex.h>

#include <cstring>
#include <memory>
#include <string>

#include "brivane/base64.h"
#include "brivane/defines.h"
#include "common.h"
#include "internal/guard.h"

using bvfuzz::check;

namespace {

constexpr unsigned char kFill = 0xa5;

// Nothing of the rule is left: every byte is the fill or zero.
bool holds_nothing(const bv::GuardPattern &p) {
    for (char c : p.text)
        if (static_cast<unsigned char>(c) != kFill && c != '\0') return false;
    return p.len == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    bvfuzz::Input in{data, size};
    // the room for the compile error, 0 included
    std::size_t error_len = in.byte() % 160;
    std::string_view rest = in.rest();
    // a stored rule ends at its first zero byte, as a database value does
    std::string stored(rest.substr(0, rest.find('\0')));
    auto len = static_cast<uint32_t>(stored.size());

    // the reference: the decoder into a buffer as large as it may need
    std::unique_ptr<unsigned char[]> ref(new unsigned char[3 * (len / 4) + 1]);
    uint32_t ref_len = 0;
    bool decodes = base64_decode(stored.c_str(), len, ref.get(), &ref_len) == B64_OK;
    check(bv::decoded_length(stored.c_str(), len) == (decodes ? static_cast<long>(ref_len) : -1),
          "decoded_length differs from the decoder");
    bool usable = decodes && ref_len >= 1 && ref_len <= REGEX_LEN && std::memchr(ref.get(), '\0', ref_len) == nullptr;

    auto pattern = std::make_unique<bv::GuardPattern>();
    std::memset(pattern->text, kFill, sizeof pattern->text);
    pattern->len = 0x5a5a5a5a;
    bv::PatternStatus s = bv::decode_pattern(stored.c_str(), *pattern);
    if (usable) {
        check(s == bv::PatternStatus::Ok, "a usable rule refused");
        check(pattern->len == ref_len && std::memcmp(pattern->text, ref.get(), ref_len) == 0 &&
                  pattern->text[ref_len] == '\0',
              "decoded pattern differs from the decoder's bytes");
    } else {
        check(s != bv::PatternStatus::Ok && bv::not_decoded(s), "an unusable rule decoded");
        bv::PatternStatus want = !decodes                ? bv::PatternStatus::NotBase64
                                 : ref_len > REGEX_LEN ? bv::PatternStatus::TooLong
                                                         : bv::PatternStatus::Unusable;
        check(s == want, "wrong status for an unusable rule");
        check(holds_nothing(*pattern), "the pattern buffer keeps part of a refused rule");
    }

    // the whole set-up, compiled as the access unit does
    regex_t preg;
    std::memset(&preg, kFill, sizeof preg);
    std::unique_ptr<char[]> error(new char[error_len ? error_len : 1]);
    std::memset(error.get(), kFill, error_len ? error_len : 1);
    std::memset(pattern->text, kFill, sizeof pattern->text);
    pattern->len = 0;
    s = bv::set_up_pattern(stored.c_str(), "rule", 3, *pattern, &preg, error.get(), error_len);
    if (!usable) {
        check(bv::not_decoded(s), "an unusable rule set up");
        unsigned char untouched[sizeof preg];
        std::memset(untouched, kFill, sizeof untouched);
        check(std::memcmp(&preg, untouched, sizeof preg) == 0, "the regex touched for a rule that does not decode");
        return 0;
    }
    // the same bytes compiled here
    std::string text(reinterpret_cast<const char *>(ref.get()), ref_len);
    regex_t own;
    int rc = regcomp(&own, text.c_str(), bv::kGuardRegexFlags);
    if (rc == 0) {
        regfree(&own);
        check(s == bv::PatternStatus::Ok, "a pattern regcomp takes was not compiled");
        regfree(&preg);
        return 0;
    }
    check(s == bv::PatternStatus::NotCompiled, "a pattern regcomp refuses was compiled");
    if (error_len > 0) {
        char full[512];
        regerror(rc, &own, full, sizeof full);
        std::size_t want = std::min(std::strlen(full), error_len - 1);
        check(std::strlen(error.get()) == want && std::memcmp(error.get(), full, want) == 0,
              "the error text is not regerror's");
    }
    return 0;
}
