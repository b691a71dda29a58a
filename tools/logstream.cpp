/*
 * Turns the key record into the RC4 key of session logs and decrypts a log with it. derive_log_key
 * runs first and fills the 16-byte key; decrypt_log_stream then reads the input in 1023-byte
 * chunks, writes a Read count line and then the decrypted bytes of each chunk to the same output,
 * and flushes at the end.
 */
#include "logstream.h"

#include <libintl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "internal/i18n.h"
#include "internal/owners.h"

namespace bv {

namespace {

struct CipherFree {
    void operator()(EVP_CIPHER *c) const noexcept { EVP_CIPHER_free(c); }
};

void report_errno(const char *msgid, int err) {
    std::fprintf(stderr, "%s: %s\n", dgettext("brivane", msgid), std::strerror(err));
}

}  // namespace

// EVP_BytesToKey fills key with RC4's key length and returns that length; RC4 takes no IV, so iv
// is only scratch space.
int derive_log_key(const struct bvl &rec, unsigned char key[kLogKeyLen]) {
    unsigned char salt[8];
    // pslt is zero-filled after its text, so its first 8 bytes are defined
    std::memcpy(salt, rec.pslt, sizeof salt);
    unsigned char iv[EVP_MAX_IV_LENGTH];
    int n = EVP_BytesToKey(EVP_rc4(), EVP_sha1(), salt, reinterpret_cast<const unsigned char *>(rec.sslt),
                           static_cast<int>(strnlen(rec.sslt, sizeof rec.sslt)), HASH_ROUNDS, key, iv);
    OPENSSL_cleanse(salt, sizeof salt);
    return n;
}

int decrypt_log_stream(std::FILE *in, std::FILE *out, const unsigned char key[kLogKeyLen]) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) handleCipherContextErrors();
    // RC4 is fetched by name from the default library context; if no loaded provider offers it,
    // handleCipherContextErrors runs.
    std::unique_ptr<EVP_CIPHER, CipherFree> rc4(EVP_CIPHER_fetch(nullptr, "RC4", nullptr));
    if (!rc4 || EVP_DecryptInit_ex(ctx.get(), rc4.get(), nullptr, key, nullptr) != 1) handleCipherContextErrors();

    // RC4 output is as long as its input, so the 2048-byte outbuf holds a whole 1023-byte chunk.
    unsigned char inbuf[kLogChunk + 1];
    unsigned char outbuf[2048];
    int status = 0;
    size_t count;
    // Ends after the first read of 0 bytes, whose count line is still written: a 2500-byte log
    // gives the counts 1023, 1023, 454 and 0.
    do {
        count = std::fread(inbuf, 1, kLogChunk, in);
        std::fprintf(out, "Read count: %d\n", static_cast<int>(count));
        int outlen = 0;
        if (EVP_DecryptUpdate(ctx.get(), outbuf, &outlen, inbuf, static_cast<int>(count)) != 1) {
            report_errno(N_("Decryption failed"), errno);
            outlen = 0;
        }
        // the chunk is written whole: a zero byte inside it is log text too
        std::fwrite(outbuf, 1, static_cast<size_t>(outlen), out);
        if (std::ferror(in)) {
            report_errno(N_("Could not read log file"), errno);
            status = 1;
            break;
        }
    } while (count > 0);

    int outlen = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), outbuf, &outlen) == 1 && outlen > 0)
        std::fwrite(outbuf, 1, static_cast<size_t>(outlen), out);
    OPENSSL_cleanse(outbuf, sizeof outbuf);
    OPENSSL_cleanse(inbuf, sizeof inbuf);

    if (std::fflush(out) != 0 || std::ferror(out)) {
        report_errno(N_("Could not write the decrypted log"), errno);
        status = 1;
    }
    return status;
}

}  // namespace bv
