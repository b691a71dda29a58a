// One command guard pattern, from its stored Base64 text to a compiled
// POSIX pattern, without a database: the step that load_cmd_guard_rules
// takes for every rule that is not a hash.
//
// The decoded pattern lives in a buffer of REGEX_LEN bytes and the
// terminator. A stored text whose decoded form would be longer is refused
// before anything is decoded into the buffer, as is a text that is not
// Base64; so is one that decodes to nothing at all or to bytes with a zero
// among them, since the compiled pattern would then not be the stored one
// (regcomp stops at the first zero byte, and an empty pattern matches every
// command).
#pragma once

#include <regex.h>

#include <cstddef>
#include <cstdint>

#include "brivane/defines.h"

namespace bv {

// Patterns are compiled as extended regular expressions without sub-match
// reporting.
inline constexpr int kGuardRegexFlags = REG_EXTENDED | REG_NOSUB;

// The pattern buffer.
struct GuardPattern {
    char text[REGEX_LEN + 1];
    std::uint32_t len;
};

enum class PatternStatus {
    Ok,           // decoded (and, for set_up_pattern, compiled into *preg)
    NotBase64,    // the stored text is not valid Base64
    TooLong,      // it would decode to more than REGEX_LEN bytes
    Unusable,     // it decodes to no bytes, or to bytes with a zero among them
    NotCompiled,  // the decoded pattern is not a valid extended expression
};

// Whether a status means the stored text does not decode into a pattern.
inline bool not_decoded(PatternStatus s) {
    return s == PatternStatus::NotBase64 || s == PatternStatus::TooLong || s == PatternStatus::Unusable;
}

// The number of bytes base64_decode writes for the first len characters of
// text (the terminator not counted), worked out without decoding, or -1
// when base64_decode refuses the text.
long decoded_length(const char *text, std::uint32_t len);

// Decodes a stored rule into out (terminated after its decoded length).
// On any status but Ok, out.text holds nothing of the stored rule.
PatternStatus decode_pattern(const char *stored, GuardPattern &out);

// Decodes a stored rule into buf, writes the trace line
// "regex [index]: stored -> pattern (name)", and compiles the pattern into
// *preg. Ok leaves *preg compiled (the caller releases it with regfree);
// NotCompiled puts the regerror text (at most error_len - 1 characters)
// into error; any other status leaves *preg untouched.
PatternStatus set_up_pattern(const char *stored, const char *name, int index, GuardPattern &buf, regex_t *preg,
                             char *error, std::size_t error_len);

}  // namespace bv
