/* base64.h - Base64 (RFC 4648 standard alphabet, '=' padding). */
#ifndef BRIVANE_BASE64_H
#define BRIVANE_BASE64_H

#include <stdint.h>

#define B64_OK 0
#define B64_FAIL -1
#define BUFOVER -2

#ifdef __cplusplus
extern "C" {
#endif
/* Everything declared here is the library's exported interface. */
#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

/* Encodes inlen bytes. The encoded length is stored through outlen (when not
 * null) before the capacity outmax is tested; BUFOVER when it does not fit.
 * The text is terminated only when it is shorter than outmax. */
int base64_encode(const unsigned char *in, uint32_t inlen, char *out, uint32_t outmax, uint32_t *outlen);

/* Decodes whole groups of four characters. out must hold 3 * (inlen / 4) + 1
 * bytes; the decoded bytes are followed by a zero byte not counted in
 * *outlen. B64_FAIL on empty text or any character outside the alphabet. */
int base64_decode(const char *in, uint32_t inlen, unsigned char *out, uint32_t *outlen);

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif
#ifdef __cplusplus
}
#endif
#endif
