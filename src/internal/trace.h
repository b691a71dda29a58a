// The diagnostic trace: every entry and step line of the library goes to
// standard error through here, unbuffered, with compiler-checked formats.
#pragma once

#include <cstdarg>
#include <cstdio>

namespace bv {

// The one text that stands for every secret in the trace.
inline constexpr const char *kMask = "********";
// Stands for a text that is absent (a null pointer).
inline constexpr const char *kNull = "(null)";

// Writes one formatted trace line to standard error.
void trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void vtrace(const char *fmt, va_list ap) __attribute__((format(printf, 1, 0)));

// A text for %s: the text itself, or the placeholder when it is null.
inline const char *show(const char *s) { return s ? s : kNull; }

// Prints a catalogue message (translated at the point of use) to a stream.
// The format is looked up with gettext and then formatted.
void message(FILE *stream, const char *msgid, ...) __attribute__((format(printf, 2, 3)));

}  // namespace bv
