// base64_decode on any text, checked against a plain reading of the
// decoding rules and by re-encoding; base64_encode on any bytes with any
// capacity, checked against OpenSSL's encoder and by decoding back.
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "brivane/base64.h"
#include "common.h"

using bvfuzz::check;

namespace {

int value_of(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The decoding rules read one by one: an optional "+ " prefix, groups of
// four counted on the whole length, '=' only in the last two places of a
// group, a group with '=' third yields one byte. False when the text fails.
bool reference_decode(const std::string &text, std::vector<unsigned char> &out) {
    const char *p = text.c_str();
    std::size_t groups = text.size() / 4;
    if (text.size() >= 2 && p[0] == '+' && p[1] == ' ') p += 2;
    if (*p == '\0') return false;
    const char *end = text.c_str() + text.size();  // the terminator is at end
    for (std::size_t g = 0; g < groups; ++g, p += 4) {
        // a group that reaches past the text meets the terminator, which fails
        if (p + 4 > end) return false;
        int c1 = value_of(p[0]), c2 = value_of(p[1]);
        int c3 = p[2] == '=' ? -2 : value_of(p[2]);
        int c4 = p[3] == '=' ? -2 : value_of(p[3]);
        if (c1 < 0 || c2 < 0 || c3 == -1 || c4 == -1) return false;
        out.push_back(static_cast<unsigned char>((c1 << 2) | (c2 >> 4)));
        if (c3 == -2) continue;
        out.push_back(static_cast<unsigned char>(((c2 & 15) << 4) | (c3 >> 2)));
        if (c4 == -2) continue;
        out.push_back(static_cast<unsigned char>(((c3 & 3) << 6) | c4));
    }
    return true;
}

bool canonical(const std::string &text) {
    std::size_t n = text.size();
    if (n == 0 || n % 4 != 0) return false;
    std::size_t pad = 0;
    while (pad < 2 && text[n - 1 - pad] == '=') ++pad;
    for (std::size_t i = 0; i < n - pad; ++i)
        if (value_of(static_cast<unsigned char>(text[i])) < 0) return false;
    if (pad == 1) return (value_of(static_cast<unsigned char>(text[n - 2])) & 3) == 0;
    if (pad == 2) return (value_of(static_cast<unsigned char>(text[n - 3])) & 15) == 0;
    return true;
}

void decode_case(const std::string &text) {
    auto inlen = static_cast<uint32_t>(text.size());
    // exactly what the decoder may write: 3 bytes per group and a zero
    std::size_t room = 3 * (inlen / 4) + 1;
    std::unique_ptr<unsigned char[]> out(new unsigned char[room]);
    uint32_t outlen = 0xdeadbeef;
    int rc = base64_decode(text.c_str(), inlen, out.get(), &outlen);
    std::vector<unsigned char> ref;
    bool ok = reference_decode(text, ref);
    check(rc == (ok ? B64_OK : B64_FAIL), "decode result differs from the rules");
    if (!ok) {
        check(outlen == 0xdeadbeef, "outlen written on failure");
        return;
    }
    check(outlen == ref.size() && (ref.empty() || std::memcmp(out.get(), ref.data(), ref.size()) == 0),
          "decoded bytes differ from the rules");
    check(out[outlen] == 0, "decoded bytes not terminated");

    // re-encoding gives a text that decodes to the same bytes, and that is
    // the input itself when the input was in canonical form
    uint32_t need = 0;
    std::vector<char> enc(((outlen + 2) / 3) * 4 + 1);
    check(base64_encode(out.get(), outlen, enc.data(), static_cast<uint32_t>(enc.size()), &need) == B64_OK,
          "re-encoding failed");
    std::string again(enc.data(), need);
    if (!again.empty()) {
        std::vector<unsigned char> back;
        check(reference_decode(again, back), "re-encoded text does not decode");
        check(back.size() == outlen && std::memcmp(back.data(), out.get(), outlen) == 0,
              "re-encoded text decodes to other bytes");
    }
    // a canonical input (whole groups, padding only at the end, zero
    // spare bits) comes back unchanged
    if (canonical(text)) check(text == again, "canonical text does not re-encode to itself");
}

void encode_case(const std::string &bytes, uint32_t outmax) {
    auto inlen = static_cast<uint32_t>(bytes.size());
    uint32_t need = ((inlen + 2) / 3) * 4;
    std::unique_ptr<char[]> out(new char[outmax ? outmax : 1]);
    uint32_t outlen = 0;
    int rc = base64_encode(reinterpret_cast<const unsigned char *>(bytes.data()), inlen, out.get(), outmax, &outlen);
    check(outlen == need, "encoded length wrong");
    if (outmax < need) {
        check(rc == BUFOVER, "too small a buffer accepted");
        return;
    }
    check(rc == B64_OK, "encoding failed");
    std::vector<unsigned char> ref(need + 1);
    int n = EVP_EncodeBlock(ref.data(), reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<int>(inlen));
    check(n == static_cast<int>(need) && std::memcmp(ref.data(), out.get(), need) == 0,
          "encoded text differs from OpenSSL's");
    if (need < outmax) check(out[need] == '\0', "encoded text not terminated");
    if (inlen == 0) return;
    std::string text(out.get(), need);
    std::vector<unsigned char> back(3 * (need / 4) + 1);
    uint32_t blen = 0;
    check(base64_decode(text.c_str(), need, back.data(), &blen) == B64_OK, "own encoding does not decode");
    check(blen == inlen && std::memcmp(back.data(), bytes.data(), inlen) == 0, "round trip lost bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    bvfuzz::Input in{data, size};
    uint8_t mode = in.byte();
    if (mode & 1) {
        uint16_t slack = in.u16();
        std::string bytes(in.rest());
        uint32_t need = ((static_cast<uint32_t>(bytes.size()) + 2) / 3) * 4;
        // capacities around the needed length, and some far from it
        uint32_t outmax = (slack & 0x8000) ? (slack & 0x7fff) : need + (slack % 9) - 4;
        if (static_cast<int32_t>(outmax) < 0) outmax = 0;
        encode_case(bytes, outmax);
    } else {
        // the decoder reads zero-terminated text: the fuzzed text ends at its
        // first zero byte, as every caller's does
        std::string_view rest = in.rest();
        std::string text(rest.substr(0, rest.find('\0')));
        decode_case(text);
    }
    return 0;
}
