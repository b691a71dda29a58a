// Bounded text operations and whole-file helpers.
#include "brivane/libgeneral.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal/copy.h"
#include "internal/owners.h"
#include "internal/trace.h"

namespace {

// Copies at most size - 1 bytes and always leaves dst terminated; a null src copies as the empty
// text, and a size below 1 leaves dst untouched. The secret flag only masks src in the trace.
// Example: size 4, src "hello" gives "hel".
char *copy_impl(char *dst, const char *src, int size, bool secret) {
    bv::trace("FUNCTION safe_strncpy(*dst, src, size): %s, %d\n", secret ? bv::kMask : bv::show(src), size);
    if (size < 1) return dst;
    // strncpy writes no terminator when src has size - 1 or more bytes, so the last byte is set
    // here first.
    dst[size - 1] = '\0';
    // strncpy fills the rest with zeros up to index size - 2
    std::strncpy(dst, src ? src : "", static_cast<size_t>(size - 1));
    return dst;
}

// Appends src to dst so that the result, terminator included, stays within size bytes; src is cut
// to fit.
char *cat_impl(char *dst, const char *src, int size, bool secret) {
    if (size < 1) {
        bv::trace("FUNCTION safe_strncat(dst, src, size): %s, %s, %d\n", secret ? bv::kMask : bv::show(dst),
                  secret ? bv::kMask : bv::show(src), size);
        return dst;
    }
    // Forcing a terminator at the last byte bounds the strlen below to the buffer, even when dst
    // held none; a longer text in dst is cut here.
    dst[size - 1] = '\0';
    bv::trace("FUNCTION safe_strncat(dst, src, size): %s, %s, %d\n", secret ? bv::kMask : dst,
              secret ? bv::kMask : bv::show(src), size);
    size_t len = std::strlen(dst);
    // After the terminator above, len is at most size - 1, so room cannot wrap. Example: size 8,
    // dst "abc", src "defgh" gives len 3, room 4, n 4 and "abcdefg".
    size_t room = static_cast<size_t>(size - 1) - len;
    if (room == 0 || !src) return dst;
    // strnlen reads no more than room bytes of src.
    size_t n = strnlen(src, room);
    std::memcpy(dst + len, src, n);
    dst[len + n] = '\0';
    return dst;
}

}  // namespace

namespace bv {
char *secret_strncpy(char *dst, const char *src, int size) { return copy_impl(dst, src, size, true); }
char *secret_strncat(char *dst, const char *src, int size) { return cat_impl(dst, src, size, true); }
}  // namespace bv

extern "C" {

char *safe_strncpy(char *dst, const char *src, int size) { return copy_impl(dst, src, size, false); }

char *safe_strncat(char *dst, const char *src, int size) { return cat_impl(dst, src, size, false); }

// Removes leading and trailing blanks in place and returns the new length; null, empty and
// all-blank texts give 0. Example: "  ab " gives k 2, then "ab " with n 3, then "ab" and 2.
int trim(char *str) {
    bv::trace("FUNCTION trim(str): %s\n", bv::show(str));
    if (!str) return 0;
    size_t n = std::strlen(str);
    if (n == 0) return 0;
    size_t k = 0;
    while (k < n && bv::is_space(static_cast<unsigned char>(str[k]))) ++k;
    if (k == n) {
        str[0] = '\0';
        return 0;
    }
    if (k > 0) {
        std::memmove(str, str + k, n - k);
        n -= k;
        str[n] = '\0';
    }
    while (n > 0 && bv::is_space(static_cast<unsigned char>(str[n - 1]))) --n;
    str[n] = '\0';
    return static_cast<int>(n);
}

// Replaces each src character with dst, writing at j, which never passes i, so compaction is safe
// in place. With squeeze_repeats, a src is dropped when the last written character is already dst:
// "a--b" with '-' to '_' gives "a_b", and so does "a_-b".
void strtr(char *string, char src, char dst, int squeeze_repeats) {
    bv::trace("FUNCTION strtr(string, src, dst, squeeze_repeats): %s, %c, %c, %d\n", bv::show(string), src, dst,
              squeeze_repeats);
    if (!string) return;
    size_t j = 0;
    for (size_t i = 0; string[i] != '\0'; ++i) {
        if (string[i] == src) {
            if (squeeze_repeats && j > 0 && string[j - 1] == dst) continue;
            string[j++] = dst;
        } else {
            string[j++] = string[i];
        }
    }
    string[j] = '\0';
}

// Checks exactly length bytes without stopping at a terminator, so the caller must have that many
// readable; a length of 0 or below gives 1, and a sign gives 0.
int is_numeric(const char *string, int length) {
    bv::trace("FUNCTION is_numeric(string, length): %s, %d\n", bv::show(string), length);
    for (int i = 0; i < length; ++i) {
        if (string[i] < '0' || string[i] > '9') return 0;
    }
    return 1;
}

// Returns the number of bytes read, at most size - 1, or -1 when the file cannot be opened, size
// is below 2 or nothing was read.
int file_get_contents(const char *filename, char *string, int size) {
    bv::trace("FUNCTION file_get_contents(filename, *string, size): %s, %d\n", bv::show(filename), size);
    bv::File f(std::fopen(filename, "rb"));
    if (!f) {
        std::perror("fopen()");
        return -1;
    }
    size_t n = size > 1 ? std::fread(string, 1, static_cast<size_t>(size - 1), f.get()) : 0;
    // The stream is closed before the checks, so every return path has released it.
    f.reset();
    if (n == 0) {
        std::fprintf(stderr, "Could not read from file: %s\n", filename);
        return -1;
    }
    string[n] = '\0';
    return static_cast<int>(n);
}

// Returns the number of bytes written, which is 0 for an empty text, or -1 when opening, writing
// or closing fails.
int file_put_contents(const char *filename, const char *string) {
    bv::trace("FUNCTION file_put_contents(filename, string): %s, %s\n", bv::show(filename), bv::show(string));
    bv::File f(std::fopen(filename, "wb"));
    if (!f) {
        std::perror("fopen()");
        return -1;
    }
    size_t len = std::strlen(string);
    size_t n = std::fwrite(string, 1, len, f.get());
    // a write error may only show when the buffer is flushed on close
    int closed = std::fclose(f.release());
    if (n < len || closed != 0) {
        std::fprintf(stderr, "Could not write to file: %s\n", filename);
        return -1;
    }
    return static_cast<int>(n);
}

}  // extern "C"
