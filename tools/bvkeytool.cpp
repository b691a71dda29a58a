// bvkeytool: the installer's tool for the key material of an installation.
//
//   bvkeytool init [--force] [--ck CKFILE] [FILE]
//                                       write a new installation key record
//                                       (and a key of the configuration values)
//   bvkeytool encrypt-log IN OUT        write IN as the gateway records a
//                                       session log (RC4 under the log key)
//
// The key record is FILE, else $BRIVANE_KEY_FILE, else BVL_KEY_FILE. No
// secret is ever printed.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "brivane/base64.h"
#include "brivane/config.h"
#include "brivane/libbvl.h"
#include "internal/crypto_init.h"
#include "internal/owners.h"
#include "internal/paths.h"
#include "internal/secretfile.h"
#include "keytool.h"
#include "logstream.h"

// cmd_encrypt_log calls load_bvl() and then derives the log key from my_bvl.
struct config my_config;
struct bvl my_bvl;
SETTINGS my_settings;
USER my_user;
volatile sig_atomic_t sigint_received = 'N';

namespace bv::keytool {

// Prints bvkeytool: and the printf-style message on stderr, then exits with status 1; it never
// returns, so callers need no error path after it.
[[noreturn]] void fail(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::fputs("bvkeytool: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    va_end(ap);
    std::exit(1);
}

// Fills dst with n characters from 62 letters and digits and writes a terminator at dst[n], so dst
// needs n+1 bytes. Random bytes come 64 at a time from RAND_priv_bytes: byte 247 gives 247 % 62 =
// 61, the character 9, while 250 is skipped. Unused bytes of the last batch are dropped, and the
// batch is cleansed at the end.
void random_printable(char *dst, std::size_t n) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr unsigned kAlpha = sizeof alphabet - 1;  // 62
    std::size_t i = 0;
    unsigned char r[64];
    while (i < n) {
        if (RAND_priv_bytes(r, sizeof r) != 1) fail("no random bytes");
        for (unsigned char c : r) {
            // 248 = 4 * 62: rejecting the rest keeps the choice uniform
            if (c < 248 && i < n) dst[i++] = alphabet[c % kAlpha];
        }
    }
    OPENSSL_cleanse(r, sizeof r);
    dst[n] = '\0';
}

std::string b64(const unsigned char *data, std::size_t len) {
    // Four characters per started group of three bytes plus one spare byte: 10 bytes give 4
    // groups, 16 characters and a buffer of 17. The string is then cut to the length base64_encode
    // reports.
    std::string out(((len + 2) / 3) * 4 + 1, '\0');
    uint32_t olen = 0;
    if (base64_encode(data, static_cast<uint32_t>(len), out.data(), static_cast<uint32_t>(out.size()), &olen) != B64_OK)
        fail("encoding failed");
    out.resize(olen);
    return out;
}

// Creates or replaces path with content at mode 0600. Without force an existing path is an error,
// checked first with access and again by link, which does not overwrite an existing name; the
// temporary name is removed after linking. With force, rename replaces any existing file in one
// step. fsync runs before the name changes, so the content is on disk when it appears.
void write_private_file(const char *path, const std::string &content, bool force) {
    // The new file is written beside its final name and moved over it, so a
    // reader never sees half a file and an existing one stays until then.
    std::string tmp = std::string(path) + ".tmp.XXXXXX";
    if (!force && ::access(path, F_OK) == 0) fail("%s exists; use --force to replace it", path);
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) fail("cannot create %s: %s", tmp.c_str(), std::strerror(errno));
    Fd owner(fd);
    // The mode is set on the open descriptor before any byte of the record is written.
    if (::fchmod(fd, 0600) != 0) fail("cannot set the mode of %s: %s", tmp.c_str(), std::strerror(errno));
    std::size_t off = 0;
    while (off < content.size()) {
        ssize_t n = ::write(fd, content.data() + off, content.size() - off);
        // A write interrupted by a signal is retried; any other zero or negative result fails.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::unlink(tmp.c_str());
            fail("cannot write %s: %s", tmp.c_str(), std::strerror(errno));
        }
        off += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        ::unlink(tmp.c_str());
        fail("cannot write %s: %s", tmp.c_str(), std::strerror(errno));
    }
    owner.reset();
    if (!force && ::link(tmp.c_str(), path) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        fail("cannot create %s: %s", path, std::strerror(err));
    }
    if (force && ::rename(tmp.c_str(), path) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        fail("cannot create %s: %s", path, std::strerror(err));
    }
    if (!force) ::unlink(tmp.c_str());
}

// Lets writer print PEM into an OpenSSL memory BIO on the secure heap and copies the result out by
// length, as the buffer has no terminator to rely on. The writer must return 1 on success, as
// OpenSSL's PEM_write_bio functions do.
std::string pem_of(const std::function<int(BIO *)> &writer) {
    Bio bio(BIO_new(BIO_s_secmem()));
    if (!bio || writer(bio.get()) != 1) fail("cannot write PEM");
    char *data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

namespace {

int cmd_init(std::vector<std::string_view> args) {
    bool force = false;
    const char *path = nullptr;
    const char *ck_file = nullptr;
    std::vector<std::string_view> rest;
    // --force may appear anywhere; --ck takes the next argument, only once and only if one
    // follows; the first argument not starting with -- is the record path. Anything else, such as
    // a second path, a second --ck or a lone trailing --ck, is collected and rejected: init a b
    // fails on b. data() works as a C string because each view comes from an argv string.
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view a = args[i];
        if (a == "--force")
            force = true;
        else if (a == "--ck" && !ck_file && i + 1 < args.size())
            ck_file = args[++i].data();
        else if (!path && !a.starts_with("--"))
            path = a.data();
        else
            rest.push_back(a);
    }
    if (!rest.empty()) fail("init: unexpected argument %s", std::string(rest.front()).c_str());
    if (!path) path = path_or_env("BRIVANE_KEY_FILE", BVL_KEY_FILE);
    // An existing CK file is refused before any key is made or the record written.
    if (ck_file && !force && ::access(ck_file, F_OK) == 0) fail("%s exists; use --force to replace it", ck_file);

    struct bvl rec {};
    // Each field gets LEN - 1 random characters, so random_printable's terminator lands in the
    // last byte.
    random_printable(rec.sslt, SALT_LEN - 1);
    random_printable(rec.pslt, SALT_LEN - 1);
    random_printable(rec.kp, KEYPASS_LEN - 1);

    // A 2048-bit RSA pair; the private key is written as PKCS#8 PEM encrypted with AES-256-CBC,
    // rec.kp as the passphrase.
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
    if (!key) fail("cannot generate the RSA key pair");
    std::string priv = pem_of([&](BIO *b) {
        return PEM_write_bio_PKCS8PrivateKey(b, key.get(), EVP_aes_256_cbc(), rec.kp,
                                             static_cast<int>(std::strlen(rec.kp)), nullptr, nullptr);
    });
    std::string pub = pem_of([&](BIO *b) { return PEM_write_bio_PUBKEY(b, key.get()); });

    // Both PEM texts are stored Base64-encoded, each on one record line.
    std::string prke = b64(reinterpret_cast<const unsigned char *>(priv.data()), priv.size());
    std::string pbke = b64(reinterpret_cast<const unsigned char *>(pub.data()), pub.size());
    wipe(priv);
    std::string content;
    content.reserve(16384);
    // The record is a comment line followed by one name-value line per field: sslt, pslt, pbke,
    // prke, kp.
    content += "# installation key record\n";
    content += "sslt ";
    content += rec.sslt;
    content += "\npslt ";
    content += rec.pslt;
    content += "\npbke ";
    content += pbke;
    content += "\nprke ";
    content += prke;
    content += "\nkp ";
    content += rec.kp;
    content += "\n";
    wipe(prke);
    // The random fields are cleansed from memory once they are in content.
    OPENSSL_cleanse(&rec, sizeof rec);
    write_private_file(path, content, force);
    wipe(content);
    std::fprintf(stderr, "bvkeytool: wrote the key record %s\n", path);
    if (ck_file) write_ck_file(ck_file, force);
    return 0;
}

int cmd_encrypt_log(std::vector<std::string_view> args) {
    if (args.size() != 2) fail("usage: bvkeytool encrypt-log IN OUT");
    load_bvl();
    unsigned char key[kLogKeyLen];
    // derive_log_key returns the key length; any other result fails.
    if (derive_log_key(my_bvl, key) != kLogKeyLen) fail("cannot derive the log key");
    File in(std::fopen(std::string(args[0]).c_str(), "rb"));
    if (!in) fail("cannot open %s: %s", std::string(args[0]).c_str(), std::strerror(errno));
    File out(std::fopen(std::string(args[1]).c_str(), "wb"));
    if (!out) fail("cannot create %s: %s", std::string(args[1]).c_str(), std::strerror(errno));
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    EVP_CIPHER *rc4 = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
    // RC4 is fetched by name from the default library context; a missing cipher or failed init
    // ends the command. The key is cleansed right after init and the fetched cipher freed,
    // whatever the outcome.
    bool ok = ctx && rc4 && EVP_EncryptInit_ex(ctx.get(), rc4, nullptr, key, nullptr) == 1;
    EVP_CIPHER_free(rc4);
    OPENSSL_cleanse(key, sizeof key);
    if (!ok) fail("RC4 is not available");
    unsigned char buf[65536];
    // RC4 output has the input's length; the EVP_MAX_BLOCK_LENGTH spare bytes follow the EVP rule
    // for update buffers.
    unsigned char enc[65536 + EVP_MAX_BLOCK_LENGTH];
    size_t n;
    // The loop ends when fread returns 0; ferror then tells a read error from end of file.
    while ((n = std::fread(buf, 1, sizeof buf, in.get())) > 0) {
        int outl = 0;
        if (EVP_EncryptUpdate(ctx.get(), enc, &outl, buf, static_cast<int>(n)) != 1) fail("encryption failed");
        if (std::fwrite(enc, 1, static_cast<size_t>(outl), out.get()) != static_cast<size_t>(outl))
            fail("cannot write: %s", std::strerror(errno));
    }
    if (std::ferror(in.get())) fail("cannot read: %s", std::strerror(errno));
    // out is closed explicitly so a failed flush on close is reported.
    if (std::fclose(out.release()) != 0) fail("cannot write: %s", std::strerror(errno));
    return 0;
}

}  // namespace

// Subcommands; later ones register here too.
const std::vector<Command> &commands() {
    // Built once on first call: the two commands here, then those of extra_commands() in their
    // order.
    static const std::vector<Command> list = [] {
        std::vector<Command> l = {
            {"init", "[--force] [--ck CKFILE] [FILE]  write a new installation key record (and key of the configuration values)", cmd_init},
            {"encrypt-log", "IN OUT  write IN encrypted as a recorded session log", cmd_encrypt_log},
        };
        for (const auto &c : extra_commands()) l.push_back(c);
        return l;
    }();
    return list;
}

}  // namespace bv::keytool

int main(int argc, char **argv) {
    bv::crypto_init();
    if (argc >= 2) {
        std::string_view name = argv[1];
        for (const auto &c : bv::keytool::commands()) {
            // The first command whose name matches runs with the arguments after its name; its
            // return value is the exit status.
            if (name == c.name) return c.run(std::vector<std::string_view>(argv + 2, argv + argc));
        }
    }
    // No or unknown command: usage with each command's help line, exit status 2.
    std::fprintf(stderr, "usage: bvkeytool COMMAND ...\n");
    for (const auto &c : bv::keytool::commands()) std::fprintf(stderr, "  %s %s\n", c.name, c.help);
    return 2;
}
