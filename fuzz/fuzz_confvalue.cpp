// conf_decrypt with the committed test key of the configuration values:
//  - any text, with a destination of exactly the size the value needs;
//  - any text through the capacity-checked form the configuration reader
//    uses, with a destination of exactly the fuzzed capacity;
//  - a value made here from fuzzed plain bytes, which must come back;
//  - any key text, with a fixed value.
// A value that decodes but does not decrypt ends the process by design;
// cipher_exit.cpp turns that exit into an exception, which counts as an
// expected outcome (it is checked to happen only where a cipher failure is
// possible).
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "brivane/base64.h"
#include "common.h"
#include "internal/confvalue.h"

using bvfuzz::check;

namespace {

constexpr std::size_t kHead = bv::kConfHeadLen;

// The decoded length of text, or -1 when it does not decode.
long decoded_len(const std::string &text) {
    std::vector<unsigned char> buf(3 * (text.size() / 4) + 1);
    uint32_t n = 0;
    if (base64_decode(text.c_str(), static_cast<uint32_t>(text.size()), buf.data(), &n) != B64_OK) return -1;
    return n;
}

std::string make_value(const unsigned char *key, const std::string &iv_and_skip, const std::string &plain) {
    std::vector<unsigned char> bytes(kHead + plain.size() + 16);
    for (std::size_t i = 0; i < kHead; ++i)
        bytes[i] = i < iv_and_skip.size() ? static_cast<unsigned char>(iv_and_skip[i]) : 0;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int l1 = 0, l2 = 0;
    check(ctx && EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, bytes.data()) == 1 &&
              EVP_EncryptUpdate(ctx, bytes.data() + kHead, &l1, reinterpret_cast<const unsigned char *>(plain.data()),
                                static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx, bytes.data() + kHead + l1, &l2) == 1,
          "test encryption failed");
    EVP_CIPHER_CTX_free(ctx);
    std::size_t total = kHead + static_cast<std::size_t>(l1 + l2);
    std::string text(((total + 2) / 3) * 4 + 1, '\0');
    uint32_t tl = 0;
    base64_encode(bytes.data(), static_cast<uint32_t>(total), text.data(), static_cast<uint32_t>(text.size()), &tl);
    text.resize(tl);
    return text;
}

// Runs one decryption; returns false when it ended in the fatal exit.
template <class F>
bool run(F f, int &rc) {
    try {
        rc = f();
        return true;
    } catch (const bvfuzz::FatalExit &) {
        return false;
    }
}

void any_text(const std::string &text) {
    long n = decoded_len(text);
    std::size_t need = n > static_cast<long>(kHead) ? static_cast<std::size_t>(n) - kHead : 0;
    std::unique_ptr<char[]> dest(new char[need ? need : 1]);
    int rc = 0;
    if (!run([&] { return conf_decrypt(dest.get(), text.c_str()); }, rc)) {
        check(text.size() <= bv::kConfCipherTextMax && n >= 0, "fatal exit before the cipher");
        return;
    }
    if (text.size() > bv::kConfCipherTextMax) {
        check(rc == -1, "overlong text not refused with -1");
    } else if (n < 0) {
        check(rc == -5, "undecodable text not refused with -5");
    } else {
        check(rc >= 0 && static_cast<std::size_t>(rc) < need && dest[rc] == '\0', "bad success");
        check(need % 16 == 0 && need >= 16, "decrypted a partial block");
    }
}

void with_capacity(const std::string &text, std::size_t cap) {
    long n = decoded_len(text);
    std::unique_ptr<char[]> dest(new char[cap]);
    int rc = 0;
    if (!run([&] { return bv::conf_decrypt_into(dest.get(), cap, text.c_str()); }, rc)) return;
    if (rc >= 0) {
        check(n > static_cast<long>(kHead) && static_cast<std::size_t>(n) - kHead <= cap, "cipher text over cap");
        check(static_cast<std::size_t>(rc) < cap && dest[rc] == '\0', "plain value over cap");
    } else if (rc == bv::kConfValueTooLong) {
        check(n > static_cast<long>(kHead) && static_cast<std::size_t>(n) - kHead > cap, "refused a fitting value");
    }
}

void round_trip(const unsigned char *key, const std::string &head, const std::string &plain) {
    std::string text = make_value(key, head, plain);
    std::size_t need = plain.size() / 16 * 16 + 16;
    std::unique_ptr<char[]> dest(new char[need]);
    int rc = 0;
    bvfuzz::StderrCatch caught;
    check(run([&] { return conf_decrypt(dest.get(), text.c_str()); }, rc), "a good value ended the process");
    std::string trace = caught.end();
    // the trace shows the encrypted text, never the plain value
    if (bvfuzz::telling(plain, text) && text.find(plain) == std::string::npos)
        check(trace.find(plain) == std::string::npos, "the plain value in the trace");
    if (text.size() > bv::kConfCipherTextMax) {
        check(rc == -1, "overlong value not refused");
        return;
    }
    check(rc == static_cast<int>(plain.size()) && std::memcmp(dest.get(), plain.data(), plain.size()) == 0 &&
              dest[rc] == '\0',
          "value did not come back");
}

void any_key(const std::string &ck, const std::string &text) {
    std::string path = bvfuzz::write_private("ck-fuzzed", ck);
    std::string good = std::getenv("BRIVANE_CK_FILE");
    ::setenv("BRIVANE_CK_FILE", path.c_str(), 1);
    std::unique_ptr<char[]> dest(new char[text.size()]);
    int rc = 0;
    bool returned = run([&] { return conf_decrypt(dest.get(), text.c_str()); }, rc);
    ::setenv("BRIVANE_CK_FILE", good.c_str(), 1);
    if (!returned) return;
    check(rc == -2 || rc == -3 || rc >= 0, "unexpected result for a key");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const unsigned char *key = bvfuzz::use_test_ck();
    bvfuzz::Input in{data, size};
    uint8_t mode = in.byte();
    switch (mode % 4) {
        case 0: {
            std::string_view r = in.rest();
            any_text(std::string(r.substr(0, r.find('\0'))));
            break;
        }
        case 1: {
            std::size_t cap = in.u16() % 1024;
            std::string_view r = in.rest();
            with_capacity(std::string(r.substr(0, r.find('\0'))), cap);
            break;
        }
        case 2: {
            std::string head(in.take(kHead));
            round_trip(key, head, std::string(in.rest()));
            break;
        }
        default: {
            std::size_t klen = in.byte();
            std::string ck(in.take(klen));
            // a fixed value: "secret" under the committed key
            static const std::string value = make_value(key, std::string(kHead, 'v'), "secret");
            any_key(ck, value);
            break;
        }
    }
    return 0;
}
