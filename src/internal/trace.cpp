/*
 * Writes trace lines to standard error and prints catalogue messages translated from the brivane
 * domain.
 */
#include "internal/trace.h"

#include <libintl.h>

#include <cstdio>

namespace bv {

void vtrace(const char *fmt, va_list ap) {
    std::vfprintf(stderr, fmt, ap);
}

void trace(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vtrace(fmt, ap);
    va_end(ap);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// The translated text is the format, so the nonliteral-format warning is silenced here.
void message(FILE *stream, const char *msgid, ...) {
    va_list ap;
    va_start(ap, msgid);
    std::vfprintf(stream, dgettext("brivane", msgid), ap);
    va_end(ap);
}
#pragma GCC diagnostic pop

}  // namespace bv
