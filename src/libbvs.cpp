// Second-factor checks: the security code a user types at login against its
// stored hash, and the refusal of an authenticator code that was the last
// one accepted.
//
// A security code is stored as a crypt(3) string made over the hexadecimal
// SHA-1 of the installation salt followed by the code (current form), or as
// that hexadecimal SHA-1 itself (old form). Every working buffer that holds
// the code, the salted text or a hash is wiped before it goes, and the trace
// shows only the mask in their place.
#include "brivane/libbvs.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <ctime>
#include <memory>

#include "brivane/libbvl.h"
#include "internal/copy.h"
#include "internal/dbquery.h"
#include "internal/owners.h"
#include "internal/trace.h"

namespace {

// The salted text: the installation salt and the typed code, at most 255
// characters (a longer code is cut; stored codes were made that way).
constexpr int kSaltedLen = 256;
constexpr std::size_t kHexLen = 40;  // SHA-1 in hexadecimal digits

// Lower-case hexadecimal SHA-1 of len bytes into hex (41 bytes). The
// digest never reaches the trace (bin2hex would print it). False when the
// digest cannot be computed.
bool sha1_hex(const void *data, std::size_t len, char *hex) {
    static constexpr char digits[] = "0123456789abcdef";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdlen = 0;
    bool ok = EVP_Digest(data, len, md, &mdlen, EVP_sha1(), nullptr) == 1 && mdlen * 2 == kHexLen;
    if (ok) {
        for (unsigned int i = 0; i < mdlen; ++i) {
            hex[2 * i] = digits[md[i] >> 4];
            hex[2 * i + 1] = digits[md[i] & 0x0f];
        }
        hex[kHexLen] = '\0';
    }
    OPENSSL_cleanse(md, sizeof md);
    return ok;
}

// Exact comparison of two texts in time that does not depend on where
// they differ (only on the lengths, which are not secret).
bool same_text(const char *a, const char *b) {
    std::size_t n = std::strlen(a);
    return n == std::strlen(b) && CRYPTO_memcmp(a, b, n) == 0;
}

// The work area of crypt_rn, wiped before it is released: it holds the
// phrase and the hashing state.
struct CryptDataFree {
    void operator()(crypt_data *d) const noexcept {
        OPENSSL_cleanse(d, sizeof *d);
        delete d;
    }
};
using CryptData = std::unique_ptr<crypt_data, CryptDataFree>;

}  // namespace

extern "C" {

int verify_sec_code(const char *sec_code, const char *sec_code_input) {
    bv::trace("FUNCTION verify_sec_code(sec_code, sec_code_input): %s, %s\n", bv::kMask, bv::kMask);
    if (!sec_code || !sec_code_input) return -1;

    bv::SecretBuf<kSaltedLen> salted;
    bv::secret_strncpy(salted.data(), my_bvl.sslt, kSaltedLen);
    bv::secret_strncat(salted.data(), sec_code_input, kSaltedLen);

    bv::SecretBuf<kHexLen + 1> hash;
    bool hashed = sha1_hex(salted.data(), std::strlen(salted.data()), hash.data());
    salted.wipe();
    bv::trace("sec_code = %s\n", bv::kMask);
    bv::trace("sec_code_input = %s\n", bv::kMask);
    bv::trace("salted_sec_code = %s\n", bv::kMask);
    bv::trace("sec_code_hash = %s\n", bv::kMask);
    if (!hashed) return -1;

    // Current form: crypt(3) with the stored string as its own setting. No
    // result, or a failure token (it starts with '*'), is no match.
    {
        CryptData data(new crypt_data{});
        const char *out = crypt_rn(hash.data(), sec_code, data.get(), static_cast<int>(sizeof(crypt_data)));
        if (out && out[0] != '*' && same_text(out, sec_code)) return 0;
    }

    // Old form: the hexadecimal hash itself, exactly (lower case).
    if (same_text(hash.data(), sec_code)) {
        bv::trace("WARNING: old hash\n");
        return 0;
    }
    return -1;
}

int check_gac_reuse(const char *gcode, const char *gcode_input, int user_id) {
    bv::trace("FUNCTION check_gac_reuse(gcode, gcode_input, user_id): %s, %s, %d\n", bv::kMask, bv::kMask, user_id);
    // Without a typed code there is nothing to record: refused like a reuse.
    if (!gcode_input) return -1;

    bv::SecretBuf<kHexLen + 1> hash;
    bool hashed = sha1_hex(gcode_input, std::strlen(gcode_input), hash.data());
    bv::trace("gcode = %s\n", bv::kMask);
    bv::trace("gcode_input = %s\n", bv::kMask);
    bv::trace("gcode_hash = %s\n", bv::kMask);
    if (!hashed) return -1;

    if (gcode && same_text(hash.data(), gcode)) return -1;

    bv::Db db(0);
    // The full 64-bit count of seconds: the same digits as a 32-bit one
    // until 2038, and the right ones after it.
    long long now = static_cast<long long>(std::time(nullptr));
    bv::Statement st(db, "check_gac_reuse");
    st.add("UPDATE `%susers` SET gac_ts = '%lld', gac_last = '%s' WHERE id = '%d'", bv::prefix(), now, hash.data(),
           user_id);
    if (db.exec(st) != bv::Status::Ok) db.exit_failed();
    db.close();
    bv::replicate(st);
    return 0;
}

}  // extern "C"
