/* libcrypt.h - RSA value decryption and hexadecimal text. */
#ifndef BRIVANE_LIBCRYPT_H
#define BRIVANE_LIBCRYPT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif
/* Everything declared here is the library's exported interface. */
#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

/* Decrypts an RSA-encrypted value (Base64 of 256-byte RSA-OAEP blocks) with
 * the installation's private key (my_bvl). Returns the plain length, or -1.
 * plain has room for maxlen bytes. */
int priv_decrypt(const char *cipher, char *plain, unsigned int maxlen);

/* Pass phrase callback of the PEM reader: copies my_bvl.kp into buf. */
int _pass_cb(char *buf, int size, int rwflag, void *u);

/* Writes size bytes as 2 * size lower-case hexadecimal digits and a zero. */
void bin2hex(const unsigned char *bin, char *hex, int size);

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif
#ifdef __cplusplus
}
#endif
#endif
