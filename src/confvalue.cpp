// Encrypted configuration values: Base64 of a 16-byte vector, a 32-byte
// field that the reader skips, and the AES-128-CBC cipher text (PKCS #7
// padding) of the plain value, under the key of the configuration values.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "brivane/base64.h"
#include "brivane/config.h"
#include "brivane/libbvl.h"
#include "internal/confvalue.h"
#include "internal/owners.h"
#include "internal/paths.h"
#include "internal/secretfile.h"
#include "internal/trace.h"

namespace {

// A valid key file is one short line; anything larger is refused unread.
constexpr std::size_t kCkFileMax = 1024;
// Room for the decoded key text: 3 bytes per group of 4 and a terminator.
constexpr std::size_t kCkDecodedMax = 3 * (kCkFileMax / 4) + 1;
constexpr std::size_t kAesKeyLen = 16;
// Room for the decoded value: 3 bytes per group of 4 and a terminator.
constexpr std::size_t kValueDecodedMax = 3 * (bv::kConfCipherTextMax / 4) + 1;
constexpr int kAesBlock = 16;

// AES-128-CBC decryption with padding removal. On any failure the context
// is released and false returned; the error queue is left for the report.
bool aes_decrypt(const unsigned char *ct, int ctlen, const unsigned char *key, const unsigned char *iv,
                 unsigned char *pt, int *ptlen) {
    bv::CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv) != 1) return false;
    int len = 0;
    if (EVP_DecryptUpdate(ctx.get(), pt, &len, ct, ctlen) != 1) return false;
    int total = len;
    bv::trace("decrypt: plaintext_len - %d\n", total);
    if (EVP_DecryptFinal_ex(ctx.get(), pt + total, &len) != 1) return false;
    total += len;
    bv::trace("decrypt: plaintext_len - %d\n", total);
    *ptlen = total;
    return true;
}

}  // namespace

namespace bv {

const char *ck_path() { return path_or_env("BRIVANE_CK_FILE", BVL_CK_FILE); }

std::string read_ck_text(std::string &text) {
    wipe(text);
    std::string content;
    std::string why = read_secret_file(ck_path(), content, kCkFileMax);
    if (!why.empty()) return why;
    std::size_t end = content.find('\n');
    if (end == std::string::npos) end = content.size();
    if (end > 0 && content[end - 1] == '\r') --end;
    text.reserve(end + 1);
    text.assign(content, 0, end);
    wipe(content);
    return {};
}

int conf_decrypt_into(char *dest, std::size_t cap, const char *cipher) {
    trace("cipher: %s\n", show(cipher));
    if (!cipher) cipher = "";
    std::size_t clen = std::strlen(cipher);
    if (clen > kConfCipherTextMax) {
        std::fputs("ERROR 0986-2\n", stderr);
        return -1;
    }

    SecretBuf<kCkDecodedMax> key;
    uint32_t klen = 0;
    int bret = B64_FAIL;
    {
        std::string text;
        std::string why = read_ck_text(text);
        if (!why.empty())
            message(stderr, "Could not read the configuration-value key %s: %s\n", ck_path(), why.c_str());
        else
            bret = base64_decode(text.c_str(), static_cast<uint32_t>(text.size()), key.bytes(), &klen);
        wipe(text);
    }
    if (bret != B64_OK) {
        std::fprintf(stderr, "bretval1 - %d\n", bret);
        std::fputs("ERROR 0975-1\n", stderr);
        return -3;
    }
    trace("ck decoded: boutlen - %d\n", static_cast<int>(klen));
    // The cipher runs only with exactly 16 key bytes.
    if (klen != kAesKeyLen) {
        std::fputs("ERROR 0976-1\n", stderr);
        return -2;
    }

    SecretBuf<kValueDecodedMax> value;
    uint32_t vlen = 0;
    bret = base64_decode(cipher, static_cast<uint32_t>(clen), value.bytes(), &vlen);
    if (bret != B64_OK) {
        std::fprintf(stderr, "bretval2 - %d\n", bret);
        std::fputs("ERROR 0985-1\n", stderr);
        return -5;
    }
    trace("val decoded: boutlen - %d\n", static_cast<int>(vlen));
    int raw_len = static_cast<int>(vlen) - static_cast<int>(kConfHeadLen);
    trace("raw_data_len: %d\n", raw_len);
    if (raw_len > 0 && static_cast<std::size_t>(raw_len) > cap) {
        message(stderr, "Encrypted value refused: its cipher text of %d bytes does not fit %zu bytes\n", raw_len,
                cap);
        return kConfValueTooLong;
    }

    SecretBuf<kValueDecodedMax> plain;
    int plain_len = 0;
    // Fewer than one whole cipher block is a decryption failure as well.
    if (raw_len < kAesBlock || !aes_decrypt(value.bytes() + kConfHeadLen, raw_len, key.bytes(), value.bytes(),
                                            plain.bytes(), &plain_len)) {
        key.wipe();
        value.wipe();
        plain.wipe();
        handleCipherContextErrors();
    }
    std::memcpy(dest, plain.data(), static_cast<std::size_t>(plain_len));
    dest[plain_len] = '\0';
    trace("plain: %s\n", kMask);
    return plain_len;
}

}  // namespace bv

extern "C" {

int conf_decrypt(char *dest, const char *cipher) {
    return bv::conf_decrypt_into(dest, std::numeric_limits<std::size_t>::max(), cipher);
}

int decrypt(const unsigned char *ciphertext, int ciphertext_len, const unsigned char *key, const unsigned char *iv,
            unsigned char *plaintext) {
    int len = 0;
    if (!aes_decrypt(ciphertext, ciphertext_len, key, iv, plaintext, &len)) handleCipherContextErrors();
    return len;
}

}  // extern "C"
