// Hexadecimal text of digests, and the RSA decryption of stored values.
#include "brivane/libcrypt.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "brivane/base64.h"
#include "brivane/defines.h"
#include "brivane/libbvl.h"
#include "internal/owners.h"
#include "internal/trace.h"

namespace {

// Decoded key text: 3 bytes per group of 4 of the largest prke, and a zero.
constexpr std::size_t kKeyTextMax = 3 * (PRIVKEY_LEN / 4) + 1;
// The plain piece of one block as the gateway's writers make them: a whole
// block less the OAEP overhead of SHA-1 (2 * 20 + 2 bytes).
constexpr std::size_t kPieceMax = DCHUNK_LEN - 2 * 20 - 2;

// The most blocks a value may have for a buffer of maxlen bytes: eight
// (CIPHER_BIN_LEN bytes), or as many full pieces as the space test lets
// through when maxlen has room for more (38 for SSHKEY_LEN). A longer value
// cannot come back whole; its text is refused before it is decoded.
std::size_t blocks_max(unsigned int maxlen) {
    constexpr std::size_t kFixed = CIPHER_BIN_LEN / DCHUNK_LEN;
    // the plain length must stay an int
    std::size_t room = std::min<std::size_t>(maxlen, INT_MAX);
    if (room <= DCHUNK_LEN) return kFixed;
    return std::max(kFixed, (room - DCHUNK_LEN - 1) / kPieceMax + 1);
}

const char *first_error() { return ERR_error_string(ERR_get_error(), nullptr); }

// A decryption context for RSA-OAEP with SHA-1, MGF1 with SHA-1 and an
// empty label.
bv::PkeyCtx oaep_context(EVP_PKEY *key) {
    bv::PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) <= 0)
        return nullptr;
    return ctx;
}

}  // namespace

extern "C" {

void bin2hex(const unsigned char *bin, char *hex, int size) {
    static constexpr char digits[] = "0123456789abcdef";
    bv::trace("FUNCTION bin2hex(*bin, *hex, size): %d\n", size);
    int j = 0;
    for (int i = 0; i < size; ++i) {
        hex[j++] = digits[bin[i] >> 4];
        hex[j++] = digits[bin[i] & 0x0f];
    }
    hex[j] = '\0';
    bv::trace("hex: %s\n", hex);
}

int _pass_cb(char *buf, int size, int rwflag, void *u) {
    (void)u;
    bv::trace("FUNCTION _pass_cb(*buf, size, rwflag, *u): %d, %d\n", size, rwflag);
    int len = static_cast<int>(strnlen(my_bvl.kp, sizeof my_bvl.kp));
    if (size < 0) size = 0;
    if (len > size) len = size;
    std::memcpy(buf, my_bvl.kp, static_cast<std::size_t>(len));
    bv::trace("kp: %s, %d\n", bv::kMask, len);
    return len;
}

int priv_decrypt(const char *cipher, char *plain, unsigned int maxlen) {
    bv::trace("FUNCTION priv_decrypt(*cipher, *plain, maxlen): %u\n", maxlen);
    int offset = 0;
    int plain_length = 0;

    bv::SecretBuf<kKeyTextMax> key_text;
    uint32_t key_len = 0;
    if (base64_decode(my_bvl.prke, static_cast<uint32_t>(strnlen(my_bvl.prke, sizeof my_bvl.prke)),
                      key_text.bytes(), &key_len) != B64_OK) {
        std::fputs("Could not decode priv key\n", stderr);
        return -1;
    }
    key_text.data()[key_len] = '\0';
    bv::trace("Priv key decoded: %s\n", bv::kMask);

    bv::Bio bio(BIO_new_mem_buf(key_text.data(), static_cast<int>(key_len)));
    if (!bio) {
        std::fprintf(stderr, "Could not create bio: %s\n", first_error());
        return -1;
    }
    bv::trace("bio created\n");

    bv::Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, _pass_cb, nullptr));
    if (!key) {
        std::fprintf(stderr, "Could not read private key: %s\n", first_error());
        ERR_print_errors_fp(stderr);
        return -1;
    }
    std::fputs("Successfully read public key\n", stderr);
    // The key object holds everything from here on.
    bio.reset();
    key_text.wipe();

    // A text of more groups than the most blocks could take even with
    // padding is refused before anything is decoded; the input buffer is
    // sized from the text (3 bytes a group and the decoder's terminator).
    // So is one that decodes to no bytes at all (the decoder takes a text
    // of one to three characters that way): it holds no block, so there is
    // nothing to decrypt, and an empty result would pass for a stored
    // empty secret.
    std::size_t text_len = cipher ? std::strlen(cipher) : 0;
    std::size_t bin_max = blocks_max(maxlen) * DCHUNK_LEN;
    std::size_t groups = text_len / 4;
    bv::Malloced<unsigned char> data;
    uint32_t data_len = 0;
    if (groups > (bin_max + 2) / 3 ||
        !(data = bv::Malloced<unsigned char>(static_cast<unsigned char *>(std::malloc(3 * groups + 1)))) ||
        base64_decode(cipher ? cipher : "", static_cast<uint32_t>(text_len), data.get(), &data_len) != B64_OK ||
        data_len == 0 || data_len > bin_max) {
        std::fputs("Could not decode data\n", stderr);
        return -1;
    }
    bv::trace("data decoded: %u\n", data_len);

    int k = EVP_PKEY_get_size(key.get());
    bv::PkeyCtx ctx = oaep_context(key.get());
    if (!ctx) {
        std::fprintf(stderr, "Could not decrypt: %s\n", first_error());
        return -1;
    }
    int result = 0;
    bv::SecretBuf<DCHUNK_LEN> piece;
    while (offset < static_cast<int>(data_len)) {
        if (maxlen <= static_cast<unsigned int>(plain_length) + static_cast<unsigned int>(k)) {
            std::fprintf(stderr, "Could not decrypt, not enough space: used(%d), needs(%d), max(%d)\n",
                         plain_length, k, static_cast<int>(maxlen) - 1);
            result = -1;
            break;
        }
        int enc_length = static_cast<int>(data_len) - offset;
        if (enc_length > DCHUNK_LEN) enc_length = DCHUNK_LEN;
        bv::trace("Chunk: offset (%d), enc_length (%d)\n", offset, enc_length);
        std::size_t piece_len = piece.size();
        if (EVP_PKEY_decrypt(ctx.get(), piece.bytes(), &piece_len, data.get() + offset,
                             static_cast<std::size_t>(enc_length)) <= 0) {
            std::fprintf(stderr, "Could not decrypt: %s\n", first_error());
            piece.wipe();
            OPENSSL_cleanse(plain, static_cast<std::size_t>(plain_length));
            return -1;
        }
        std::memcpy(plain + plain_length, piece.data(), piece_len);
        piece.wipe();
        bv::trace("Chunk decoded: plain_length (%d)\n", static_cast<int>(piece_len));
        offset += enc_length;
        plain_length += static_cast<int>(piece_len);
    }
    // A value of no block at all still needs its terminator: with maxlen 0
    // there is no room even for that.
    if (result == 0 && maxlen == 0) {
        std::fprintf(stderr, "Could not decrypt, not enough space: used(%d), needs(%d), max(%d)\n", plain_length, 1,
                     static_cast<int>(maxlen) - 1);
        result = -1;
    }
    if (result < 0) {
        OPENSSL_cleanse(plain, static_cast<std::size_t>(plain_length));
        return -1;
    }
    plain[plain_length] = '\0';
    return plain_length;
}

}  // extern "C"
