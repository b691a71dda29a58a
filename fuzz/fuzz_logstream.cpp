// The decryption stream of bvlogdecrypt on any log content, with the key
// derived from a fuzzed key record. The output must be the "Read count"
// lines of 1023-byte chunks, each followed by its bytes, and RC4 under the
// same key must turn those bytes back into the log.
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common.h"
#include "logstream.h"

using bvfuzz::check;

namespace {

std::string rc4(const unsigned char *key, const std::string &in) {
    EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    std::string out(in.size(), '\0');
    int l = 0;
    check(c && ctx && EVP_EncryptInit_ex(ctx, c, nullptr, key, nullptr) == 1 &&
              EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &l,
                                reinterpret_cast<const unsigned char *>(in.data()), static_cast<int>(in.size())) == 1,
          "RC4");
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    bvfuzz::Input in{data, size};
    struct bvl rec;
    std::memset(&rec, 0, sizeof rec);
    std::string_view sslt = in.take(in.byte() % sizeof rec.sslt);
    std::memcpy(rec.sslt, sslt.data(), sslt.size());
    std::string_view pslt = in.take(in.byte() % sizeof rec.pslt);
    std::memcpy(rec.pslt, pslt.data(), pslt.size());
    std::string log(in.rest());

    unsigned char key[bv::kLogKeyLen];
    check(bv::derive_log_key(rec, key) == bv::kLogKeyLen, "key derivation failed");

    std::FILE *src = log.empty() ? std::fopen("/dev/null", "rb") : fmemopen(log.data(), log.size(), "rb");
    char *buf = nullptr;
    std::size_t buflen = 0;
    std::FILE *out = open_memstream(&buf, &buflen);
    check(src && out, "streams");
    int rc = bv::decrypt_log_stream(src, out, key);
    std::fclose(src);
    std::fclose(out);
    check(rc == 0, "the stream failed");

    std::string plain;
    std::size_t pos = 0, left = log.size();
    for (;;) {
        std::size_t want = std::min<std::size_t>(left, bv::kLogChunk);
        std::string line = "Read count: " + std::to_string(want) + "\n";
        check(buflen - pos >= line.size() && std::memcmp(buf + pos, line.data(), line.size()) == 0,
              "count line missing or wrong");
        pos += line.size();
        check(buflen - pos >= want, "chunk cut short");
        plain.append(buf + pos, want);
        pos += want;
        left -= want;
        if (want == 0) break;
    }
    check(pos == buflen, "output after the last count line");
    check(rc4(key, plain) == log, "the chunks are not the log decrypted");
    std::free(buf);
    return 0;
}
