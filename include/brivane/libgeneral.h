/* libgeneral.h - bounded text operations and whole-file helpers. */
#ifndef BRIVANE_LIBGENERAL_H
#define BRIVANE_LIBGENERAL_H

#ifdef __cplusplus
extern "C" {
#endif
/* Everything declared here is the library's exported interface. */
#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

/* Copies at most size - 1 characters and zero-fills the rest of dst; size >= 1. */
char *safe_strncpy(char *dst, const char *src, int size);
/* Appends within size bytes, always terminating dst. */
char *safe_strncat(char *dst, const char *src, int size);
/* Removes leading and trailing white space in place; returns the new length. */
int trim(char *str);
/* Replaces src by dst in place; squeeze_repeats squeezes runs of the result. */
void strtr(char *string, char src, char dst, int squeeze_repeats);
/* 1 when the first length bytes are all ASCII digits (length <= 0 gives 1). */
int is_numeric(const char *string, int length);
/* Reads at most size - 1 bytes and terminates them; -1 on failure or empty file. */
int file_get_contents(const char *filename, char *string, int size);
/* Creates or truncates filename and writes the text; -1 on failure. */
int file_put_contents(const char *filename, const char *string);

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif
#ifdef __cplusplus
}
#endif
#endif
