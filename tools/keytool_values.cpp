// bvkeytool subcommands for configuration and database values.
//
//   bvkeytool ck-init [--force] [FILE]   write a new key of the configuration
//                                        values (FILE, else $BRIVANE_CK_FILE,
//                                        else BVL_CK_FILE)
//   bvkeytool encrypt-config-value       plain value on standard input, the
//                                        encrypted configuration value (for a
//                                        db_pass line) on standard output
//   bvkeytool encrypt-value              plain value on standard input, the
//                                        RSA-encrypted value for a database
//                                        column on standard output
//
// One trailing line end (LF or CRLF) of the input is not part of the value.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "brivane/base64.h"
#include "brivane/defines.h"
#include "brivane/libbvl.h"
#include "internal/confvalue.h"
#include "internal/owners.h"
#include "internal/secretfile.h"
#include "keytool.h"

namespace bv::keytool {

namespace {

// Length of the AES-128 key of configuration values; write_ck_file generates exactly this many
// bytes, and cmd_encrypt_config_value accepts no other decoded length.
constexpr std::size_t kAesKeyLen = 16;
constexpr std::size_t kAesBlock = 16;
// Plain bytes in one RSA-OAEP (SHA-1) block of a 2048-bit key.
constexpr std::size_t kPieceLen = DCHUNK_LEN - 2 * 20 - 2;
// Whole RSA blocks that fit in CIPHER_BIN_LEN; multiplied by kPieceLen, this gives the longest
// value encrypt-value accepts.
constexpr std::size_t kMaxBlocks = CIPHER_BIN_LEN / DCHUNK_LEN;
// Limit that read_value applies to any input, checked before the narrower limits of each command.
constexpr std::size_t kInputMax = 64 * 1024;

// The plain value from standard input without one trailing line end.
void read_value(std::string &value) {
    // Capacity for kInputMax bytes is reserved up front, so the appends below never move the value
    // to a new allocation.
    wipe(value);
    value.reserve(kInputMax + 1);
    char buf[4096];
    for (;;) {
        // Reads file descriptor 0 directly, bypassing stdin's buffer; a read interrupted by a
        // signal is retried.
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            OPENSSL_cleanse(buf, sizeof buf);
            wipe(value);
            fail("cannot read standard input: %s", std::strerror(errno));
        }
        if (n == 0) break;
        // Checked before appending, so the string never grows past kInputMax; every failure path
        // wipes both buffers first.
        if (value.size() + static_cast<std::size_t>(n) > kInputMax) {
            OPENSSL_cleanse(buf, sizeof buf);
            wipe(value);
            fail("the value is too long");
        }
        value.append(buf, static_cast<std::size_t>(n));
    }
    OPENSSL_cleanse(buf, sizeof buf);
    // Only one line end is removed: abc followed by CR LF or by LF becomes abc, abc followed by
    // two LFs keeps one, and a lone trailing CR stays.
    if (!value.empty() && value.back() == '\n') {
        value.pop_back();
        if (!value.empty() && value.back() == '\r') value.pop_back();
    }
    if (value.find('\0') != std::string::npos) {
        wipe(value);
        fail("the value holds a zero byte");
    }
}

// Takes --force any number of times and at most one FILE; a second FILE or any other argument
// starting with -- ends the tool.
int cmd_ck_init(std::vector<std::string_view> args) {
    bool force = false;
    const char *path = nullptr;
    for (auto a : args) {
        if (a == "--force")
            force = true;
        else if (!path && !a.starts_with("--"))
            path = a.data();
        else
            fail("ck-init: unexpected argument %s", std::string(a).c_str());
    }
    write_ck_file(path ? path : ck_path(), force);
    return 0;
}

int cmd_encrypt_config_value(std::vector<std::string_view> args) {
    if (!args.empty()) fail("usage: bvkeytool encrypt-config-value < PLAIN");
    std::string value;
    read_value(value);
    // The reader takes a value only when its cipher text fits the field
    // (db_pass, PASSWD_LEN bytes): at most 255 plain bytes.
    std::size_t ct_len = (value.size() / kAesBlock + 1) * kAesBlock;
    std::size_t total = kConfHeadLen + ct_len;
    if (ct_len > PASSWD_LEN || (total + 2) / 3 * 4 > kConfCipherTextMax) {
        wipe(value);
        fail("the value is too long: at most %d bytes can be stored", (PASSWD_LEN / 16) * 16 - 1);
    }

    // Larger than the key because base64_decode may write more than 16 bytes before klen is
    // checked; the cap of 128 text characters keeps the decoded bytes well within it.
    SecretBuf<kAesKeyLen * 64> key;
    {
        std::string text;
        std::string why = read_ck_text(text);
        if (!why.empty()) {
            wipe(value);
            fail("cannot read the configuration-value key %s: %s", ck_path(), why.c_str());
        }
        uint32_t klen = 0;
        bool ok = text.size() <= 4 * kAesKeyLen * 2 &&
                  base64_decode(text.c_str(), static_cast<uint32_t>(text.size()), key.bytes(), &klen) == B64_OK &&
                  klen == kAesKeyLen;
        wipe(text);
        if (!ok) {
            wipe(value);
            fail("the configuration-value key %s is not the Base64 text of 16 bytes", ck_path());
        }
    }

    // Layout: kConfHeadLen random bytes, which also serve as the IV passed to EVP_EncryptInit_ex,
    // followed by the cipher text.
    std::string out(total, '\0');
    auto *bytes = reinterpret_cast<unsigned char *>(out.data());
    if (RAND_bytes(bytes, static_cast<int>(kConfHeadLen)) != 1) fail("no random bytes");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len1 = 0, len2 = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.bytes(), bytes) == 1 &&
              EVP_EncryptUpdate(ctx.get(), bytes + kConfHeadLen, &len1,
                                reinterpret_cast<const unsigned char *>(value.data()),
                                static_cast<int>(value.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx.get(), bytes + kConfHeadLen + len1, &len2) == 1;
    // The key and the plain value are wiped before the result is checked, so the failure path
    // below leaves neither behind.
    key.wipe();
    wipe(value);
    if (!ok || static_cast<std::size_t>(len1 + len2) != ct_len) fail("encryption failed");
    std::string text = b64(bytes, out.size());
    std::printf("%s\n", text.c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int cmd_encrypt_value(std::vector<std::string_view> args) {
    if (!args.empty()) fail("usage: bvkeytool encrypt-value < PLAIN");
    std::string value;
    read_value(value);
    if (value.size() > kMaxBlocks * kPieceLen) {
        wipe(value);
        fail("the value is too long: at most %zu bytes can be stored", kMaxBlocks * kPieceLen);
    }

    // pbke holds the Base64 text of a PEM public key; strnlen keeps its length within the field,
    // and pem gets room for 3 decoded bytes per 4 characters.
    load_bvl();
    std::size_t pbke_len = strnlen(my_bvl.pbke, sizeof my_bvl.pbke);
    std::string pem(3 * (pbke_len / 4) + 1, '\0');
    uint32_t pem_len = 0;
    if (pbke_len == 0 || base64_decode(my_bvl.pbke, static_cast<uint32_t>(pbke_len),
                                       reinterpret_cast<unsigned char *>(pem.data()), &pem_len) != B64_OK) {
        // The whole key record is cleansed on both paths once pbke has been decoded; only the PEM
        // copy is used afterwards.
        OPENSSL_cleanse(&my_bvl, sizeof my_bvl);
        wipe(value);
        fail("the key record holds no readable public key (pbke)");
    }
    OPENSSL_cleanse(&my_bvl, sizeof my_bvl);
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem_len)));
    Pkey pub(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    // Requiring exactly DCHUNK_LEN bytes makes every encrypted block DCHUNK_LEN bytes long.
    if (!pub || EVP_PKEY_get_size(pub.get()) != DCHUNK_LEN) {
        wipe(value);
        fail("the public key of the key record is not a 2048-bit RSA key");
    }
    PkeyCtx ctx(EVP_PKEY_CTX_new(pub.get(), nullptr));
    // OAEP with SHA-1 for both the digest and MGF1 is what the 2 * 20 + 2 overhead in kPieceLen
    // assumes.
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) <= 0) {
        wipe(value);
        fail("RSA-OAEP is not available");
    }

    // Every value, the empty one too, is at least one block.
    std::string out;
    std::size_t off = 0;
    // Each kPieceLen piece is encrypted to its own block: with DCHUNK_LEN 256 a piece is 214
    // bytes, so 500 bytes give pieces of 214, 214 and 72 and 768 output bytes.
    do {
        std::size_t n = std::min(kPieceLen, value.size() - off);
        unsigned char block[DCHUNK_LEN];
        std::size_t block_len = sizeof block;
        if (EVP_PKEY_encrypt(ctx.get(), block, &block_len, reinterpret_cast<const unsigned char *>(value.data()) + off,
                             n) <= 0) {
            wipe(value);
            fail("encryption failed");
        }
        out.append(reinterpret_cast<const char *>(block), block_len);
        off += n;
    } while (off < value.size());
    wipe(value);
    // The blocks are concatenated and written as one Base64 line.
    std::string text = b64(reinterpret_cast<const unsigned char *>(out.data()), out.size());
    std::printf("%s\n", text.c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

// Draws the key from the private random generator, stores it as one Base64 line ending in a
// newline, and cleanses the raw bytes and the text once they are used.
void write_ck_file(const char *path, bool force) {
    unsigned char key[kAesKeyLen];
    if (RAND_priv_bytes(key, sizeof key) != 1) fail("no random bytes");
    std::string content = b64(key, sizeof key);
    OPENSSL_cleanse(key, sizeof key);
    content += "\n";
    write_private_file(path, content, force);
    wipe(content);
    std::fprintf(stderr, "bvkeytool: wrote the configuration-value key %s\n", path);
}

const std::vector<Command> &extra_commands() {
    static const std::vector<Command> list = {
        {"ck-init", "[--force] [FILE]  write a new key of the configuration values", cmd_ck_init},
        {"encrypt-config-value", "< PLAIN  write the encrypted configuration value of PLAIN", cmd_encrypt_config_value},
        {"encrypt-value", "< PLAIN  write the RSA-encrypted database value of PLAIN", cmd_encrypt_value},
    };
    return list;
}

}  // namespace bv::keytool
