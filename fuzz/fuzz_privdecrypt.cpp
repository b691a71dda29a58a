// priv_decrypt with the committed test key record, on any value text and
// any capacity (a heap buffer of exactly maxlen bytes), and on values made
// here from fuzzed plain bytes with the record's public key, which must
// come back whole when they fit. A text of more blocks than can come back
// whole for its capacity is refused before it is decoded, and a text that
// decodes to no block at all is refused as well.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "brivane/base64.h"
#include "brivane/defines.h"
#include "brivane/libcrypt.h"
#include "common.h"

using bvfuzz::check;

namespace {

constexpr std::size_t kPiece = DCHUNK_LEN - 2 * 20 - 2;  // 214

EVP_PKEY *public_key() {
    static EVP_PKEY *key = [] {
        bvfuzz::load_test_key_record();
        std::size_t n = strnlen(my_bvl.pbke, sizeof my_bvl.pbke);
        std::vector<unsigned char> pem(3 * (n / 4) + 1);
        uint32_t len = 0;
        check(base64_decode(my_bvl.pbke, static_cast<uint32_t>(n), pem.data(), &len) == B64_OK, "pbke");
        BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(len));
        EVP_PKEY *k = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        check(k != nullptr, "the test record's public key does not read");
        return k;
    }();
    return key;
}

std::string encrypt_value(const std::string &plain) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(public_key(), nullptr);
    check(ctx && EVP_PKEY_encrypt_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
              EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1()) > 0,
          "OAEP context");
    std::string bytes;
    std::size_t off = 0;
    do {
        std::size_t n = std::min(kPiece, plain.size() - off);
        unsigned char block[DCHUNK_LEN];
        std::size_t bl = sizeof block;
        check(EVP_PKEY_encrypt(ctx, block, &bl, reinterpret_cast<const unsigned char *>(plain.data()) + off, n) > 0,
              "test encryption failed");
        bytes.append(reinterpret_cast<char *>(block), bl);
        off += n;
    } while (off < plain.size());
    EVP_PKEY_CTX_free(ctx);
    std::string text(((bytes.size() + 2) / 3) * 4 + 1, '\0');
    uint32_t tl = 0;
    base64_encode(reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<uint32_t>(bytes.size()),
                  text.data(), static_cast<uint32_t>(text.size()), &tl);
    text.resize(tl);
    return text;
}

// The most blocks a value may have for a capacity: eight, or more when
// the capacity has room for more pieces of 214 bytes, each block needing
// room for a whole block and the terminator when it starts.
std::size_t most_blocks(unsigned int maxlen) {
    std::size_t n = 0;
    while (n * kPiece + DCHUNK_LEN < maxlen) ++n;
    return n > 8 ? n : 8;
}

int decrypt_into(const std::string &text, unsigned int maxlen, std::unique_ptr<char[]> &plain) {
    plain.reset(new char[maxlen ? maxlen : 0]);
    int rc = priv_decrypt(text.c_str(), plain.get(), maxlen);
    check(rc >= -1, "result below -1");
    if (rc >= 0) check(static_cast<unsigned int>(rc) < maxlen && plain[rc] == '\0', "plain text over maxlen");
    return rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    public_key();
    bvfuzz::Input in{data, size};
    uint8_t mode = in.byte();
    // up to past SSHKEY_LEN, the largest buffer callers give
    unsigned int maxlen = in.u16() % 10240;
    std::unique_ptr<char[]> plain;
    if (mode & 1) {
        // made here: 0 to 40 blocks, two more than SSHKEY_LEN takes
        std::string value(in.take(40 * kPiece));
        std::string text = encrypt_value(value);
        bvfuzz::StderrCatch caught;
        int rc = decrypt_into(text, maxlen, plain);
        std::string trace = caught.end();
        if (bvfuzz::telling(value, text) && text.find(value) == std::string::npos)
            check(trace.find(value) == std::string::npos, "the plain value in the trace");
        std::size_t blocks = value.empty() ? 1 : (value.size() + kPiece - 1) / kPiece;
        bool fits = maxlen > (blocks - 1) * kPiece + DCHUNK_LEN;
        if (fits)
            check(rc == static_cast<int>(value.size()) && std::memcmp(plain.get(), value.data(), value.size()) == 0,
                  "value did not come back");
        else
            check(rc == -1, "a value over maxlen accepted");
    } else {
        std::string_view r = in.rest();
        // texts end at their first zero byte, as a database value does
        std::string text(r.substr(0, r.find('\0')));
        bvfuzz::StderrCatch caught;
        int rc = decrypt_into(text, maxlen, plain);
        std::string trace = caught.end();
        // more whole groups than the most blocks could fill, even padded
        if (text.size() / 4 * 3 > most_blocks(maxlen) * DCHUNK_LEN + 2) {
            check(rc == -1, "an oversized text accepted");
            check(trace.find("data decoded") == std::string::npos, "an oversized text decoded");
        }
        // a text that does not decode, or decodes to no bytes (one to three
        // characters), holds no block: never a value, not even an empty one
        std::vector<unsigned char> bin(3 * (text.size() / 4) + 1);
        uint32_t bin_len = 0;
        if (base64_decode(text.c_str(), static_cast<uint32_t>(text.size()), bin.data(), &bin_len) != B64_OK ||
            bin_len == 0)
            check(rc == -1, "a text of no block decrypted");
    }
    return 0;
}
