// verify_sec_code with the committed test key record's salt, on any stored
// text and typed code (null pointers too), and on stored codes made here
// with crypt(3) settings of several hashing methods and in the old form.
// Only 0 and -1 come back, and exactly as a reading of the rule here says:
// the salted text (the salt and the typed code, at most 255 characters) is
// hashed with SHA-1 into lower-case hexadecimal; it matches when crypt(3)
// over that hash with the stored text as its setting gives the stored text
// back, or when the stored text is that hash itself. The typed code never
// reaches the trace.
//
// crypt(3) takes as long as the stored setting asks (a bcrypt cost of 31
// runs for days): settings that ask for more than a little work are left
// out, so that an execution stays in the milliseconds. That work is what
// the stored hash is for, not a fault of the check.
#include <crypt.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "brivane/libbvl.h"
#include "brivane/libbvs.h"
#include "common.h"

using bvfuzz::check;

namespace {

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The decimal number at the front of s (at most 9 digits; more count as
// too many).
unsigned long number(std::string_view s) {
    unsigned long n = 0;
    std::size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        if (i == 9) return ~0ul;
        n = n * 10 + static_cast<unsigned long>(s[i] - '0');
    }
    return n;
}

int itoa64(char c) {
    static constexpr char digits[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    const char *p = std::strchr(digits, c);
    return c && p ? static_cast<int>(p - digits) : -1;
}

// Whether crypt(3) with this setting does little work: the tunable methods
// with a low cost, the rest of them as they are.
bool cheap(std::string_view s) {
    constexpr unsigned long kRounds = 5000;
    if (starts(s, "$y$") || starts(s, "$gy$")) {
        // yescrypt: only the small parameter sets "j" N r
        std::string_view p = s.substr(s[1] == 'y' ? 3 : 4);
        return p.size() >= 4 && p[0] == 'j' && itoa64(p[1]) >= 0 && itoa64(p[1]) <= itoa64('5') && itoa64(p[2]) >= 0 &&
               itoa64(p[2]) <= itoa64('T') && p[3] == '$';
    }
    if (starts(s, "$7$"))  // scrypt: a small N, r and p fixed
        return s.size() >= 14 && itoa64(s[3]) >= 0 && itoa64(s[3]) <= itoa64('4') && s.substr(4, 10) == "U..../....";
    if (starts(s, "$2")) {  // bcrypt: "$2?$NN$", the cost after the second '$'
        std::size_t p = s.find('$', 1);
        return p == std::string_view::npos || number(s.substr(p + 1)) <= 6;
    }
    if (starts(s, "$5$rounds=") || starts(s, "$6$rounds=")) return number(s.substr(10)) <= kRounds;
    if (starts(s, "$sha1$")) return number(s.substr(6)) <= kRounds;
    if (starts(s, "$md5,rounds=")) return number(s.substr(12)) <= kRounds;
    if (starts(s, "_")) {  // BSDi: 24 bits of count in four characters
        unsigned long count = 0;
        for (std::size_t i = 0; i < 4 && 1 + i < s.size(); ++i) {
            int v = itoa64(s[1 + i]);
            if (v < 0) return true;  // refused at once
            count |= static_cast<unsigned long>(v) << (6 * i);
        }
        return count <= 100000;
    }
    return true;
}

std::string sha1_hex(const std::string &text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    check(EVP_Digest(text.data(), text.size(), md, &len, EVP_sha1(), nullptr) == 1 && len == 20, "SHA-1");
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
        hex += digits[md[i] >> 4];
        hex += digits[md[i] & 15];
    }
    return hex;
}

// The hash of a typed code: the salt and the code, cut at 255 characters.
std::string code_hash(const std::string &input) {
    std::string salted = std::string(my_bvl.sslt, strnlen(my_bvl.sslt, sizeof my_bvl.sslt)) + input;
    return sha1_hex(salted.substr(0, 255));
}

bool matches(const std::string &stored, const std::string &input) {
    std::string hex = code_hash(input);
    auto data = std::make_unique<crypt_data>();
    const char *out = crypt_rn(hex.c_str(), stored.c_str(), data.get(), sizeof *data);
    if (out && out[0] != '*' && stored == out) return true;
    return stored == hex;
}

// Runs the check with the trace caught; the typed code must not be in it.
int verify(const char *stored, const char *input, const std::string &fuzz_input) {
    bvfuzz::StderrCatch caught;
    int rc = verify_sec_code(stored, input);
    std::string trace = caught.end();
    check(rc == 0 || rc == -1, "a result other than 0 and -1");
    if (input && bvfuzz::telling(input, fuzz_input) && !(stored && std::strstr(stored, input)))
        check(trace.find(input) == std::string::npos, "the typed code in the trace");
    return rc;
}

// Settings made here (the salt bytes come from the input).
constexpr const char *kPrefixes[] = {"$y$", "$gy$", "$2b$", "$6$", "$5$", "$1$", "_", "$sha1", "", "$2y$"};
constexpr unsigned long kCounts[] = {1, 1, 4, 1000, 1000, 0, 1, 4, 0, 5};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool loaded = (bvfuzz::load_test_key_record(), true);
    (void)loaded;
    bvfuzz::Input in{data, size};
    const std::string whole(reinterpret_cast<const char *>(data), size);
    uint8_t mode = in.byte();
    if (mode & 1) {
        // a stored code made here from the typed one, then checked with it
        // and with another code
        uint8_t kind = in.byte() % (std::size(kPrefixes) + 2);
        std::string_view salt = in.take(16);
        std::string_view r = in.rest();
        std::string input(r.substr(0, r.find('\0')));
        std::string hex = code_hash(input);
        std::string stored;
        if (kind >= std::size(kPrefixes)) {
            // the old form: the hash itself, and upper case, which is not it
            stored = hex;
            if (kind == std::size(kPrefixes) + 1)
                for (char &c : stored) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        } else {
            char setting[CRYPT_GENSALT_OUTPUT_SIZE];
            if (!crypt_gensalt_rn(kPrefixes[kind], kCounts[kind], salt.data(), static_cast<int>(salt.size()), setting,
                                  sizeof setting))
                return 0;  // too few salt bytes for the method
            auto cd = std::make_unique<crypt_data>();
            const char *out = crypt_rn(hex.c_str(), setting, cd.get(), sizeof *cd);
            check(out && out[0] != '*', "crypt(3) refused a setting it made");
            stored = out;
        }
        bool upper = kind == std::size(kPrefixes) + 1 && stored != hex;
        check(verify(stored.c_str(), input.c_str(), whole) == (upper ? -1 : 0), "the right code refused");
        std::string other = input + "x";
        // a code past the 255 characters changes nothing of the salted text
        bool same = std::strlen(my_bvl.sslt) + input.size() >= 255;
        int rc = verify(stored.c_str(), other.c_str(), whole);
        check(rc == (same && !upper ? 0 : -1), "another code accepted");
        check(verify(stored.c_str(), nullptr, whole) == -1 && verify(nullptr, input.c_str(), whole) == -1,
              "a null accepted");
        return 0;
    }
    // any stored text and typed code: the two texts up to the next zero
    // bytes; the mode's next bits make either a null pointer
    std::string_view r = in.rest();
    std::string stored(r.substr(0, r.find('\0')));
    r.remove_prefix(std::min(r.size(), stored.size() + 1));
    std::string input(r.substr(0, r.find('\0')));
    const bool no_stored = (mode & 6) == 2, no_input = (mode & 6) == 4;
    if (!cheap(stored)) return 0;
    int rc = verify(no_stored ? nullptr : stored.c_str(), no_input ? nullptr : input.c_str(), whole);
    check(rc == (!no_stored && !no_input && matches(stored, input) ? 0 : -1), "the result differs from the rule");
    return 0;
}
