// The work of bvlogdecrypt: the session-log key and the decryption stream.
#pragma once

#include <cstdio>

#include "brivane/libbvl.h"

namespace bv {

inline constexpr int kLogKeyLen = 16;
inline constexpr int kLogChunk = 1023;

// Derives the session-log key from the key record (RC4, SHA-1, the first 8
// bytes of pslt as salt, the text of sslt, HASH_ROUNDS). Returns the key
// length, or 0 when the derivation failed.
int derive_log_key(const struct bvl &rec, unsigned char key[kLogKeyLen]);

// Streams the RC4-encrypted log from in to out in chunks of 1023 bytes,
// each preceded by its "Read count" line; the last pass reads 0 bytes.
// Returns 0 when the log was read to its end and everything was written, 1
// after a read or write error (reported on standard error). A cipher
// context that cannot be set up ends the process.
int decrypt_log_stream(std::FILE *in, std::FILE *out, const unsigned char key[kLogKeyLen]);

}  // namespace bv
