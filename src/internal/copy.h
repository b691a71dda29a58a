// Secret variants of the bounded copy helpers: the same copy, with the
// trace mask in place of the text, so a secret never reaches the trace.
#pragma once

namespace bv {

char *secret_strncpy(char *dst, const char *src, int size);
char *secret_strncat(char *dst, const char *src, int size);

// White space as the text helpers define it (independent of the locale).
inline bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace bv
