// The encrypted configuration values and their key, for the library's
// configuration reader and for the installer's tool.
//
// The key of the configuration values lives in its own file (BVL_CK_FILE,
// redirected by BRIVANE_CK_FILE): the 24-character Base64 text of the
// 16-byte AES-128 key on the first line. The file obeys the rules of
// read_secret_file (owner root or the effective user, nothing for others).
#pragma once

#include <cstddef>
#include <string>

namespace bv {

// The path of the key file in force.
const char *ck_path();

// Reads the key file's first line (without its line end, LF or CRLF) into
// text. Returns an empty string on success, otherwise the reason of the
// failure (never any content of the file); text is then empty.
std::string read_ck_text(std::string &text);

// conf_decrypt() for a destination of capacity cap: a value whose cipher
// text would not fit cap bytes is refused with kConfValueTooLong before
// anything is decrypted, and dest is not written. Otherwise as
// conf_decrypt().
inline constexpr int kConfValueTooLong = -6;
int conf_decrypt_into(char *dest, std::size_t cap, const char *cipher);

// Offsets of an encrypted configuration value's decoded bytes.
inline constexpr std::size_t kConfIvLen = 16;
inline constexpr std::size_t kConfSkipLen = 32;
inline constexpr std::size_t kConfHeadLen = kConfIvLen + kConfSkipLen;
// The longest Base64 text of an encrypted configuration value.
inline constexpr std::size_t kConfCipherTextMax = 4095;

}  // namespace bv
