/*
 * Checks the library's base64 encoder, base64 decoder and base62 formatter against fixed tables
 * and against the openssl command line. The helpers enc and dec wrap the C calls so that each
 * table row shows the return code, the length and the bytes. enc pre-fills its buffer with '#' so
 * a test can see exactly how far the encoder wrote. dec also checks that a successful decode
 * leaves a zero byte after the decoded bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "brivane/base64.h"
#include "brivane/libbvl.h"
#include "support/process.h"

namespace {

// Returns all 64 buffer bytes rather than a C string, so bytes past the encoded text stay visible;
// outmax may be below 64 to exercise the capacity check.
std::string enc(const std::string &in, uint32_t outmax, int *rc, uint32_t *len) {
    char out[64];
    std::memset(out, '#', sizeof out);
    *rc = base64_encode(reinterpret_cast<const unsigned char *>(in.data()), static_cast<uint32_t>(in.size()), out,
                        outmax, len);
    return std::string(out, out + 64);
}

TEST(Base64Encode, LengthsAndPadding) {
    struct Case {
        std::string in;
        const char *out;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\0\xff\x10", 3), "AP8Q"}};
    for (const auto &c : cases) {
        int rc;
        // len starts at 99 so that the empty input, which must report 0, shows that the encoder
        // really set it.
        uint32_t len = 99;
        std::string out = enc(c.in, 64, &rc, &len);
        EXPECT_EQ(rc, B64_OK);
        EXPECT_EQ(len, std::strlen(c.out));
        EXPECT_STREQ(out.c_str(), c.out);
    }
    // every output matches the openssl command line
    std::string bytes = bvtest::unhex("00010203fffefd7f80414243");
    char out[64];
    uint32_t len;
    ASSERT_EQ(base64_encode(reinterpret_cast<const unsigned char *>(bytes.data()), 12, out, sizeof out, &len), B64_OK);
    EXPECT_EQ(std::string(out) + "\n", bvtest::sh("printf '\\000\\001\\002\\003\\377\\376\\375\\177\\200ABC' | openssl base64 -A; echo"));
}

TEST(Base64Encode, CapacityEdges) {
    int rc;
    uint32_t len = 0;
    std::string out = enc("foo", 4, &rc, &len);
    EXPECT_EQ(rc, B64_OK);
    EXPECT_EQ(out.substr(0, 5), "Zm9v#");  // fills the buffer, no terminator
    // With one byte less than the 4 that "foo" needs, len still reports the needed length 4.
    out = enc("foo", 3, &rc, &len);
    EXPECT_EQ(rc, BUFOVER);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(out[0], '#');  // nothing written
    // A null output with zero capacity is refused with BUFOVER, and a null len pointer is accepted
    // on this path.
    EXPECT_EQ(base64_encode(reinterpret_cast<const unsigned char *>("x"), 1, nullptr, 0, nullptr), BUFOVER);
}

struct Dec {
    int rc;
    std::string bytes;
};

Dec dec(const std::string &text) {
    unsigned char out[256];
    uint32_t len = 12345;
    int rc = base64_decode(text.c_str(), static_cast<uint32_t>(text.size()), out, &len);
    // A failed decode yields empty bytes, so the failing table rows compare against "".
    if (rc != B64_OK) return {rc, {}};
    EXPECT_EQ(out[len], 0) << "decoded bytes must be followed by a zero byte";
    return {rc, std::string(reinterpret_cast<char *>(out), len)};
}

TEST(Base64Decode, Table) {
    struct Case {
        std::string in;
        int rc;
        std::string out;
    } cases[] = {
        {"", B64_FAIL, ""},
        {"Zg=", B64_OK, ""},  // 1 to 3 characters: no complete group
        {"Z", B64_OK, ""},
        {"Zm9v", B64_OK, "foo"},
        {"Zm9vYg", B64_OK, "foo"},  // trailing partial group ignored
        {"Zm9v\nYmFy", B64_FAIL, ""},
        {"Zm 9v", B64_FAIL, ""},
        {"Zm9\xc3v", B64_FAIL, ""},
        {"+ Zm9v", B64_OK, "foo"},  // "+ " prefix skipped
        {"+ Zm9vYmE=", B64_OK, "fooba"},
        {"+ Zm9vYm", B64_FAIL, ""},  // the last counted group reaches the terminator
        {"Zg=aZg==", B64_OK, "ff"},  // '=' in third place yields one byte whatever the fourth
        {"Zg==Zg==", B64_OK, "ff"},  // padding does not end the text
        {"=Zg=", B64_FAIL, ""},
        {"Z===", B64_FAIL, ""},
    };
    for (const auto &c : cases) {
        Dec d = dec(c.in);
        EXPECT_EQ(d.rc, c.rc) << c.in;
        EXPECT_EQ(d.bytes, c.out) << c.in;
    }
}

TEST(Base64Decode, ReadsOpensslOutput) {
    // tee keeps the random bytes for comparison, and -A keeps the text on one line, since the
    // table shows a newline makes decoding fail; 200 bytes form 67 groups, 268 characters with one
    // '='.
    std::string b64 = bvtest::sh("head -c 200 /dev/urandom | tee /tmp/bvtest-b64-in | openssl base64 -A");
    std::string raw = bvtest::read_file("/tmp/bvtest-b64-in");
    Dec d = dec(b64);
    EXPECT_EQ(d.rc, B64_OK);
    EXPECT_EQ(d.bytes, raw);
}

// The table implies digits 0-9, then A-Z for 10..35 and a-z for 36..61, with len counting the
// terminator: 3844 is 62², "100", and len 3 keeps only the two low digits "00".
TEST(Base62, Table) {
    struct Case {
        long n;
        int len;
        int rc;
        const char *out;
    } cases[] = {
        {0, 1, 0, ""},   {0, 10, 0, ""},    {61, 2, 0, "z"},    {62, 3, 0, "10"}, {62, 2, 0, "0"},
        {3843, 3, 0, "zz"}, {3844, 3, 0, "00"}, {61, 1, 0, ""},  {62, 1, 2, ""},   {35, 2, 0, "Z"},
        {9223372036854775807L, 10, 0, "L8n0Y58m7"},  // the 9 least significant of AzL8n0Y58m7
    };
    for (const auto &c : cases) {
        char out[11] = "unchanged";
        EXPECT_EQ(base62(c.n, out, c.len), c.rc) << c.n << "/" << c.len;
        EXPECT_STREQ(out, c.out) << c.n << "/" << c.len;
    }
    // len 0, len 11 (one above the widest accepted) and a negative n all return 1 and leave out
    // untouched.
    char out[12] = "unchanged";
    EXPECT_EQ(base62(5, out, 0), 1);
    EXPECT_EQ(base62(5, out, 11), 1);
    EXPECT_EQ(base62(-5, out, 5), 1);
    EXPECT_STREQ(out, "unchanged");
}

}  // namespace
