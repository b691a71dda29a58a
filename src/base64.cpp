// Base64 of RFC 4648 with the standard alphabet and '=' padding.
#include "brivane/base64.h"

namespace {

constexpr char basis_64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr signed char index_64[128] = {
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  //
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  //
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 62, -1, -1, -1, 63,  //
    52, 53, 54, 55, 56, 57, 58, 59, 60, 61, -1, -1, -1, -1, -1, -1,  //
    -1, 0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,  //
    15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, -1, -1, -1, -1, -1,  //
    -1, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40,  //
    41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, -1, -1, -1, -1, -1,  //
};

inline int char64(unsigned char c) { return c < 128 ? index_64[c] : -1; }

}  // namespace

extern "C" {

int base64_encode(const unsigned char *in, uint32_t inlen, char *out, uint32_t outmax, uint32_t *outlen) {
    uint32_t need = ((inlen + 2) / 3) * 4;
    if (outlen) *outlen = need;
    if (outmax < need) return BUFOVER;
    char *o = out;
    uint32_t i = 0;
    for (; inlen - i >= 3; i += 3) {
        *o++ = basis_64[in[i] >> 2];
        *o++ = basis_64[((in[i] << 4) & 0x30) | (in[i + 1] >> 4)];
        *o++ = basis_64[((in[i + 1] << 2) & 0x3c) | (in[i + 2] >> 6)];
        *o++ = basis_64[in[i + 2] & 0x3f];
    }
    if (inlen - i == 1) {
        *o++ = basis_64[in[i] >> 2];
        *o++ = basis_64[(in[i] << 4) & 0x30];
        *o++ = '=';
        *o++ = '=';
    } else if (inlen - i == 2) {
        *o++ = basis_64[in[i] >> 2];
        *o++ = basis_64[((in[i] << 4) & 0x30) | (in[i + 1] >> 4)];
        *o++ = basis_64[(in[i + 1] << 2) & 0x3c];
        *o++ = '=';
    }
    if (need < outmax) *o = '\0';
    return B64_OK;
}

int base64_decode(const char *in, uint32_t inlen, unsigned char *out, uint32_t *outlen) {
    const auto *p = reinterpret_cast<const unsigned char *>(in);
    // the groups are counted on the whole length, the skipped prefix included
    uint32_t groups = inlen / 4;
    uint32_t avail = inlen;
    if (inlen >= 2 && p[0] == '+' && p[1] == ' ') {
        p += 2;
        avail -= 2;
    }
    if (avail == 0 || p[0] == '\0') return B64_FAIL;
    // After a skipped prefix the last counted group would reach past the
    // text; its terminator there is not an alphabet character, so the text
    // fails at that group. The groups before it are decoded as usual and
    // nothing past the text is read.
    bool overrun = groups > avail / 4;
    if (overrun) groups = avail / 4;
    unsigned char *o = out;
    for (uint32_t g = 0; g < groups; ++g, p += 4) {
        int c1 = char64(p[0]);
        int c2 = char64(p[1]);
        if (c1 < 0 || c2 < 0) return B64_FAIL;
        int c3 = p[2] == '=' ? -2 : char64(p[2]);
        int c4 = p[3] == '=' ? -2 : char64(p[3]);
        if (c3 == -1 || c4 == -1) return B64_FAIL;
        *o++ = static_cast<unsigned char>((c1 << 2) | (c2 >> 4));
        if (c3 != -2) {
            *o++ = static_cast<unsigned char>(((c2 << 4) & 0xf0) | (c3 >> 2));
            if (c4 != -2) *o++ = static_cast<unsigned char>(((c3 << 6) & 0xc0) | c4);
        }
    }
    if (overrun) return B64_FAIL;
    *o = '\0';
    *outlen = static_cast<uint32_t>(o - out);
    return B64_OK;
}

}  // extern "C"
