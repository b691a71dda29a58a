// RSA values written by the openssl command line and by bvkeytool, read by
// priv_decrypt with both forms of encrypted PEM key; and bin2hex.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "brivane/defines.h"
#include "brivane/libbvl.h"
#include "brivane/libcrypt.h"
#include "support/process.h"

namespace {

const std::string kKp = "Kp-Pass-Phrase-7319";
constexpr std::size_t kPiece = 214;

std::string b64(const std::string &bytes) { return bvtest::openssl_b64(bytes); }
std::string random_bytes(int n) { return bvtest::openssl_rand(n); }

using bvtest::text_of;

const std::vector<std::string> kOaep = {"-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha1",
                                        "-pkeyopt", "rsa_mgf1_md:sha1"};

// One RSA key pair for the whole program, in both encrypted PEM forms.
struct Keys {
    bvtest::TempDir dir;
    std::string pkcs8;        // BEGIN ENCRYPTED PRIVATE KEY
    std::string traditional;  // BEGIN RSA PRIVATE KEY with DEK-Info
    std::string pub_path;

    Keys() {
        std::string pk8 = dir.file("pk8.pem"), trad = dir.file("trad.pem");
        pub_path = dir.file("pub.pem");
        bvtest::sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -aes-256-cbc -pass pass:" + kKp +
                   " -out " + pk8 + " 2>/dev/null");
        bvtest::sh("openssl pkey -in " + pk8 + " -passin pass:" + kKp + " -pubout -out " + pub_path);
        bvtest::sh("openssl rsa -in " + pk8 + " -passin pass:" + kKp + " -aes256 -traditional -passout pass:" + kKp +
                   " -out " + trad + " 2>/dev/null");
        pkcs8 = bvtest::read_file(pk8);
        traditional = bvtest::read_file(trad);
    }
};

// Made on first use; removed after the last test by the main process only
// (a child that exits early must not take the files away).
Keys *g_keys = nullptr;
class KeysCleanup : public ::testing::Environment {
    void TearDown() override {
        delete g_keys;
        g_keys = nullptr;
    }
};
[[maybe_unused]] const auto *kKeysCleanup = ::testing::AddGlobalTestEnvironment(new KeysCleanup);

Keys &keys() {
    if (!g_keys) g_keys = new Keys();
    return *g_keys;
}

// The RSA value of plain as the openssl command line writes it: 214-byte
// pieces, each encrypted on its own, the blocks concatenated.
std::string openssl_blocks(const std::string &plain) {
    std::string out;
    std::size_t off = 0;
    do {
        std::vector<std::string> argv = {"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", keys().pub_path};
        argv.insert(argv.end(), kOaep.begin(), kOaep.end());
        auto r = bvtest::run_cmd(argv, {}, plain.substr(off, kPiece));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.size(), 256u);
        out += r.out;
        off += kPiece;
    } while (off < plain.size());
    return out;
}

void set_record(const std::string &pem, const std::string &kp) {
    std::memset(&my_bvl, 0, sizeof my_bvl);
    std::string prke = b64(pem);
    ASSERT_LT(prke.size(), sizeof my_bvl.prke);
    std::memcpy(my_bvl.prke, prke.data(), prke.size());
    std::memcpy(my_bvl.kp, kp.data(), kp.size());
}

// priv_decrypt in a child: stdout gets "<result>|<plain>".
bvtest::Result run_decrypt(const std::string &cipher, unsigned int maxlen) {
    return bvtest::run_child([&] {
        std::unique_ptr<char[]> plain(new char[maxlen]);
        int r = priv_decrypt(cipher.c_str(), plain.get(), maxlen);
        std::printf("%d|", r);
        if (r >= 0) std::fwrite(plain.get(), 1, std::strlen(plain.get()), stdout);
    });
}

void expect_no_secret(const bvtest::Result &r, const std::string &pem, const std::string &plain) {
    EXPECT_EQ(r.err.find(kKp), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(b64(pem).substr(0, 40)), std::string::npos) << r.err;
    // the last line of the PEM body
    std::size_t end = pem.rfind("\n-----END");
    std::string body = pem.substr(pem.rfind('\n', end - 1) + 1, end - pem.rfind('\n', end - 1) - 1);
    ASSERT_GE(body.size(), 8u);
    EXPECT_EQ(r.err.find(body), std::string::npos) << r.err;
    if (plain.size() >= 8) {
        EXPECT_EQ(r.err.find(plain.substr(0, 16)), std::string::npos) << r.err;
    }
}

TEST(Keys, BothPemFormsAreEncrypted) {
    EXPECT_NE(keys().pkcs8.find("BEGIN ENCRYPTED PRIVATE KEY"), std::string::npos);
    EXPECT_NE(keys().traditional.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
    EXPECT_NE(keys().traditional.find("DEK-Info:"), std::string::npos);
}

TEST(PrivDecrypt, ReadsOpensslValuesWithBothKeyForms) {
    struct Case {
        std::size_t len;
        int blocks;
    } cases[] = {{1, 1}, {kPiece, 1}, {kPiece + 1, 2}, {3 * kPiece + 5, 4}, {8 * kPiece, 8}};
    for (const std::string *pem : {&keys().pkcs8, &keys().traditional}) {
        set_record(*pem, kKp);
        for (const auto &c : cases) {
            std::string plain = text_of(c.len, static_cast<char>(c.len));
            std::string bin = openssl_blocks(plain);
            ASSERT_EQ(bin.size(), 256u * c.blocks);
            auto r = run_decrypt(b64(bin), 2048);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, std::to_string(c.len) + "|" + plain) << c.len;
            EXPECT_NE(r.err.find("Successfully read public key\n"), std::string::npos);
            EXPECT_NE(r.err.find("data decoded: " + std::to_string(256 * c.blocks) + "\n"), std::string::npos);
            EXPECT_NE(r.err.find("FUNCTION _pass_cb(*buf, size, rwflag, *u): "), std::string::npos);
            EXPECT_NE(r.err.find("kp: ********, " + std::to_string(kKp.size()) + "\n"), std::string::npos);
            expect_no_secret(r, *pem, plain);
        }
    }
}

TEST(PrivDecrypt, SpaceTestAsksForAWholeKeyBlockPerBlock) {
    set_record(keys().pkcs8, kKp);
    std::string one = text_of(100, 'a');
    std::string two = text_of(kPiece + 10, 'b');
    std::string one_b64 = b64(openssl_blocks(one));
    std::string two_b64 = b64(openssl_blocks(two));

    auto r = run_decrypt(one_b64, 257);
    EXPECT_EQ(r.out, "100|" + one) << r.err;

    r = run_decrypt(two_b64, 257);
    EXPECT_EQ(r.out, "-1|");
    EXPECT_NE(r.err.find("Could not decrypt, not enough space: used(214), needs(256), max(256)\n"),
              std::string::npos)
        << r.err;

    r = run_decrypt(one_b64, 256);
    EXPECT_EQ(r.out, "-1|");
    EXPECT_NE(r.err.find("Could not decrypt, not enough space: used(0), needs(256), max(255)\n"), std::string::npos)
        << r.err;
    expect_no_secret(r, keys().pkcs8, two);
}

TEST(PrivDecrypt, RefusesBadInput) {
    set_record(keys().pkcs8, kKp);
    std::string plain = text_of(50, 'c');
    std::string block = openssl_blocks(plain);
    std::string nine = openssl_blocks(text_of(9 * kPiece, 'd'));
    ASSERT_EQ(nine.size(), 9u * 256);
    std::string over = random_bytes(2049);
    struct Case {
        const char *what;
        std::string cipher;
        unsigned int maxlen;
        const char *line;
    } cases[] = {
        {"empty text", "", 4096, "Could not decode data\n"},
        {"not Base64", "@@@@", 4096, "Could not decode data\n"},
        // one to three characters decode to no bytes: no block, nothing
        // decrypted, never an empty secret
        {"one character", "Q", 4096, "Could not decode data\n"},
        {"three characters", "QUJ", 4096, "Could not decode data\n"},
        {"prefix and one character", "+ Q", 4096, "Could not decode data\n"},
        // room for one or two pieces: eight blocks at most, as ever
        {"nine blocks, maxlen 257", b64(nine), 257, "Could not decode data\n"},
        {"nine blocks, maxlen 512", b64(nine), 512, "Could not decode data\n"},
        // 2732 characters, as many as eight blocks, but 2049 bytes
        {"2049 bytes", b64(over), 512, "Could not decode data\n"},
        {"short last block", b64(block + block.substr(0, 100)), 4096, "Could not decrypt: "},
        {"damaged block", b64(std::string(block).replace(10, 1, 1, static_cast<char>(block[10] ^ 1))), 4096,
         "Could not decrypt: "},
    };
    EXPECT_EQ(cases[7].cipher.size(), 2732u);
    for (const auto &c : cases) {
        auto r = run_decrypt(c.cipher, c.maxlen);
        EXPECT_EQ(r.status, 0) << c.what << r.err;
        EXPECT_EQ(r.out, "-1|") << c.what;
        EXPECT_NE(r.err.find(c.line), std::string::npos) << c.what << "\n" << r.err;
        EXPECT_EQ(r.err.find(plain), std::string::npos) << c.what;
    }
    // the short block comes after the first one was decrypted
    auto r = run_decrypt(cases[8].cipher, 4096);
    EXPECT_NE(r.err.find("Chunk decoded: plain_length (50)\nChunk: offset (256), enc_length (100)\n"),
              std::string::npos)
        << r.err;
}

// How many blocks a value may have follows the room the caller gives: eight
// blocks for small buffers, and as many full pieces as the space test lets
// through for a larger one. A text of more is refused before it is decoded.
TEST(PrivDecrypt, LargerBuffersTakeLongerValues) {
    set_record(keys().pkcs8, kKp);
    struct Case {
        unsigned int maxlen;
        int blocks;  // the most blocks a value may have
    } cases[] = {{257, 8}, {512, 8}, {1968, 8}, {1969, 9}, {2048, 9}, {8192, 38}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.maxlen);
        // random blocks: decoded, then refused by the key
        auto r = run_decrypt(b64(random_bytes(256 * c.blocks)), c.maxlen);
        EXPECT_EQ(r.out, "-1|");
        EXPECT_NE(r.err.find("data decoded: " + std::to_string(256 * c.blocks) + "\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Could not decrypt: "), std::string::npos) << r.err;
        // one block more: refused undecoded
        r = run_decrypt(b64(random_bytes(256 * (c.blocks + 1))), c.maxlen);
        EXPECT_EQ(r.out, "-1|");
        EXPECT_NE(r.err.find("Could not decode data\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("data decoded"), std::string::npos) << r.err;
    }
    // the longest value for SSHKEY_LEN comes back whole; one byte more
    // does not fit
    std::string longest = text_of(38 * kPiece, 'L');
    auto r = run_decrypt(b64(openssl_blocks(longest)), SSHKEY_LEN);
    EXPECT_EQ(r.out, std::to_string(longest.size()) + "|" + longest) << r.err.substr(0, 2000);
    expect_no_secret(r, keys().pkcs8, longest);
    r = run_decrypt(b64(openssl_blocks(longest + "+")), SSHKEY_LEN);
    EXPECT_EQ(r.out, "-1|");
    EXPECT_NE(r.err.find("Could not decode data\n"), std::string::npos);
}

// A server's private key of 4096 bits, as ssh-keygen writes it in both
// formats, stored as the gateway stores secrets and read back whole.
TEST(PrivDecrypt, ReadsA4096BitSshKey) {
    set_record(keys().pkcs8, kKp);
    struct Case {
        const char *format;
        std::vector<std::string> options;
        const char *begin;
    } cases[] = {
        {"OpenSSH", {}, "-----BEGIN OPENSSH PRIVATE KEY-----"},
        {"PEM", {"-m", "PEM"}, "-----BEGIN RSA PRIVATE KEY-----"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format);
        bvtest::TempDir d;
        std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", "rsa", "-b", "4096", "-N", "", "-C", "server key"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.insert(argv.end(), {"-f", d.file("id_rsa")});
        auto gen = bvtest::run_cmd(argv);
        ASSERT_EQ(gen.status, 0) << gen.err;
        std::string key = bvtest::read_file(d.file("id_rsa"));
        ASSERT_EQ(key.rfind(c.begin, 0), 0u);
        ASSERT_GT(key.size(), 8 * kPiece);  // more than eight blocks
        std::string cipher = b64(openssl_blocks(key));

        auto r = run_decrypt(cipher, SSHKEY_LEN);
        ASSERT_EQ(r.out, std::to_string(key.size()) + "|" + key) << r.err.substr(0, 2000);
        // the key read back is the one ssh-keygen made
        bvtest::write_file(d.file("back"), r.out.substr(r.out.find('|') + 1));
        auto type_and_blob = [](const std::string &line) { return line.substr(0, line.find_first_of(" \n", line.find(' ') + 1)); };
        EXPECT_EQ(type_and_blob(bvtest::sh("ssh-keygen -y -f " + d.file("back"))),
                  type_and_blob(bvtest::read_file(d.file("id_rsa.pub"))));
        // no line of the key on standard error
        std::size_t mid = key.find('\n', key.size() / 2) + 1;
        EXPECT_EQ(r.err.find(key.substr(mid, key.find('\n', mid) - mid)), std::string::npos);
        expect_no_secret(r, keys().pkcs8, key.substr(key.find('\n') + 1));

        // callers with small buffers are refused as before
        r = run_decrypt(cipher, 512);
        EXPECT_EQ(r.out, "-1|");
        EXPECT_NE(r.err.find("Could not decode data\n"), std::string::npos);
    }
}

TEST(PrivDecrypt, RefusesAKeyItCannotRead) {
    std::string cipher = b64(openssl_blocks("value"));
    struct Case {
        const char *what;
        const std::string *pem;
        std::string kp;
        const char *line;
    } cases[] = {
        {"empty kp, PKCS #8", &keys().pkcs8, "", "Could not read private key: "},
        {"empty kp, traditional", &keys().traditional, "", "Could not read private key: "},
        {"wrong kp", &keys().pkcs8, "not-the-pass-phrase", "Could not read private key: "},
    };
    for (const auto &c : cases) {
        set_record(*c.pem, c.kp);
        auto r = run_decrypt(cipher, 1024);
        EXPECT_EQ(r.out, "-1|") << c.what;
        EXPECT_NE(r.err.find(c.line), std::string::npos) << c.what << "\n" << r.err;
        EXPECT_EQ(r.err.find("Successfully read public key"), std::string::npos) << c.what;
        if (!c.kp.empty()) {
            EXPECT_EQ(r.err.find(c.kp), std::string::npos) << c.what;
        }
    }
    std::memset(&my_bvl, 0, sizeof my_bvl);
    auto r = run_decrypt(cipher, 1024);
    EXPECT_EQ(r.out, "-1|");
    EXPECT_NE(r.err.find("Could not decode priv key\n"), std::string::npos) << r.err;
}

TEST(PassCb, CopiesThePassPhraseWithoutTerminator) {
    std::memset(&my_bvl, 0, sizeof my_bvl);
    std::strcpy(my_bvl.kp, "abcdef");
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(_pass_cb(buf, 4, 0, nullptr), 4);
    EXPECT_EQ(std::string(buf, 8), "abcdxxxx");
    EXPECT_EQ(_pass_cb(buf, 8, 0, nullptr), 6);
    EXPECT_EQ(std::string(buf, 8), "abcdefxx");
    my_bvl.kp[0] = '\0';
    EXPECT_EQ(_pass_cb(buf, 8, 0, nullptr), 0);
}

// A key record written by bvkeytool, its values read back.
struct Record {
    bvtest::TempDir dir;
    std::string path = dir.file("bvl.key");
    std::string pem_path = dir.file("prke.pem");
    std::string kp;

    Record() {
        auto r = bvtest::run_cmd({bvtest::tool_path("bvkeytool"), "init", path});
        EXPECT_EQ(r.status, 0) << r.err;
        std::istringstream in(bvtest::read_file(path));
        std::string line, prke;
        while (std::getline(in, line)) {
            if (line.rfind("prke ", 0) == 0) prke = line.substr(5);
            if (line.rfind("kp ", 0) == 0) kp = line.substr(3);
        }
        auto pem = bvtest::run_cmd({"openssl", "base64", "-d", "-A"}, {}, prke);
        EXPECT_EQ(pem.status, 0);
        bvtest::write_file(pem_path, pem.out);
    }
};

TEST(EncryptValue, WritesValuesThatOpensslAndPrivDecryptRead) {
    Record rec;
    ASSERT_FALSE(rec.kp.empty());
    for (std::size_t len : {std::size_t{0}, std::size_t{20}, 3 * kPiece + 1}) {
        std::string plain = text_of(len, 'e');
        auto enc = bvtest::run_cmd({bvtest::tool_path("bvkeytool"), "encrypt-value"}, {{"BRIVANE_KEY_FILE", rec.path}},
                                   plain + "\r\n");
        ASSERT_EQ(enc.status, 0) << enc.err;
        ASSERT_FALSE(enc.out.empty());
        EXPECT_EQ(enc.out.back(), '\n');
        std::string text = enc.out.substr(0, enc.out.size() - 1);
        EXPECT_EQ(text.find_first_of("\r\n "), std::string::npos);
        if (len > 0) {
            EXPECT_EQ(enc.err.find(plain), std::string::npos) << enc.err;
        }
        EXPECT_EQ(enc.err.find(rec.kp), std::string::npos) << enc.err;

        // the openssl command line, block by block, with the key record's PEM
        auto bin = bvtest::run_cmd({"openssl", "base64", "-d", "-A"}, {}, text);
        std::size_t blocks = len == 0 ? 1 : (len + kPiece - 1) / kPiece;
        ASSERT_EQ(bin.out.size(), 256 * blocks);
        std::string joined;
        for (std::size_t b = 0; b < blocks; ++b) {
            std::vector<std::string> argv = {"openssl", "pkeyutl",  "-decrypt", "-inkey",
                                             rec.pem_path, "-passin", "pass:" + rec.kp};
            argv.insert(argv.end(), kOaep.begin(), kOaep.end());
            auto r = bvtest::run_cmd(argv, {}, bin.out.substr(256 * b, 256));
            EXPECT_EQ(r.status, 0) << r.err;
            joined += r.out;
        }
        EXPECT_EQ(joined, plain);

        // our reader, with the record loaded as the programs load it
        auto r = bvtest::run_child([&] {
            setenv("BRIVANE_KEY_FILE", rec.path.c_str(), 1);
            load_bvl();
            char out[2048];
            int n = priv_decrypt(text.c_str(), out, sizeof out);
            std::printf("%d|%s", n, n >= 0 ? out : "");
        });
        EXPECT_EQ(r.out, std::to_string(len) + "|" + plain) << r.err;
        EXPECT_EQ(r.err.find(rec.kp), std::string::npos);
        if (len > 0) {
            EXPECT_EQ(r.err.find(plain), std::string::npos);
        }
    }
}

TEST(EncryptValue, RefusesWhatCannotBeStored) {
    Record rec;
    auto r = bvtest::run_cmd({bvtest::tool_path("bvkeytool"), "encrypt-value"}, {{"BRIVANE_KEY_FILE", rec.path}},
                             text_of(8 * kPiece + 1, 'f'));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find("too long"), std::string::npos) << r.err;
    r = bvtest::run_cmd({bvtest::tool_path("bvkeytool"), "encrypt-value"},
                        {{"BRIVANE_KEY_FILE", rec.dir.file("missing")}}, "x");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("missing refused"), std::string::npos) << r.err;
}

TEST(Bin2hex, LowerCaseDigits) {
    const unsigned char bin[] = {0x00, 0xAB, 0xFF};
    char hex[7];
    std::memset(hex, 'x', sizeof hex);
    bin2hex(bin, hex, 3);
    EXPECT_STREQ(hex, "00abff");
}

}  // namespace
