/* libbvs.h - second-factor checks. */
#ifndef BRIVANE_LIBBVS_H
#define BRIVANE_LIBBVS_H

#include "libbvl.h"

#ifdef __cplusplus
extern "C" {
#endif
/* Everything declared here is the library's exported interface. */
#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

/* Checks a typed security code against its stored form (a crypt(3) string
 * over the salted SHA-1, or that SHA-1 in hexadecimal): 0 match, -1 not. */
int verify_sec_code(const char *sec_code, const char *sec_code_input);
/* Refuses (-1) an authenticator code whose SHA-1 equals gcode, the user's
 * last accepted one; otherwise records it for user_id on both nodes: 0. */
int check_gac_reuse(const char *gcode, const char *gcode_input, int user_id);

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif
#ifdef __cplusplus
}
#endif
#endif
