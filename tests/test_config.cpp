// The configuration file and its encrypted values: the grammar, values
// written by the openssl command line and by bvkeytool, the key file, and
// the refusals that keep every value inside its field.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "brivane/libbvl.h"
#include "support/process.h"

namespace {

// Thin wrappers so the tests read in terms of Base64 text and random byte strings; both hand the
// work to the bvtest helpers rather than to the library under test.
std::string b64(const std::string &bytes) { return bvtest::openssl_b64(bytes); }
std::string random_bytes(int n) { return bvtest::openssl_rand(n); }

using bvtest::text_of;

// Every test gets its own configuration file and key file.
class ConfigTest : public ::testing::Test {
protected:
    // Declared before conf and ck because members are built in declaration order, and both path
    // members call dir.file() while they are being initialized.
    bvtest::TempDir dir;
    std::string conf = dir.file("bv.conf");
    std::string ck = dir.file("bv.ck");
    std::string key;  // the 16 key bytes

    // Points the library at this test's own files through the environment, then writes a fresh
    // random 16-byte key as one Base64 line into the key file, so any value encrypted with key can
    // be read back by conf_decrypt.
    void SetUp() override {
        setenv("BRIVANE_CONF", conf.c_str(), 1);
        setenv("BRIVANE_CK_FILE", ck.c_str(), 1);
        key = random_bytes(16);
        bvtest::write_file(ck, b64(key) + "\n");
    }
    // Unset so a later test in the same process does not read the removed files of this one.
    void TearDown() override {
        unsetenv("BRIVANE_CONF");
        unsetenv("BRIVANE_CK_FILE");
    }

    // The raw value bytes as the openssl command line writes them: vector,
    // 32 random bytes, AES-128-CBC with PKCS #7 padding.
    std::string openssl_raw(const std::string &plain, const std::string &with_key) {
        std::string iv = random_bytes(16);
        auto ct = bvtest::run_cmd(
            {"openssl", "enc", "-aes-128-cbc", "-K", bvtest::hex(with_key), "-iv", bvtest::hex(iv)}, {}, plain);
        EXPECT_EQ(ct.status, 0) << ct.err;
        // The decoded layout the reader expects: 16 vector bytes, 32 filler bytes it skips, then
        // the cipher text; for a 15-byte plain text that is 16 + 32 + 16 = 64 bytes.
        return iv + random_bytes(32) + ct.out;
    }
    std::string openssl_value(const std::string &plain) { return b64(openssl_raw(plain, key)); }
};

// ---- the grammar ----

struct Expect {
    // The defaults read_config leaves in place when a key is absent: host localhost, port 3306,
    // version 1, cookie lifetime 7200, and 'n' for both flags.
    std::string db_host = "localhost", db_user, db_pass, db_name, db_prefix, db_socket;
    std::string ssl_key, ssl_cert, ssl_ca, ssl_capath, ssl_cipher;
    char ssl_verify = 'n', mysql_encrypt = 'n';
    unsigned db_port = 3306, cver = 1, cookie_expiration = 7200;
};

// Compares every field of the global my_config with the expectation and labels each failure with
// the case name, so one call covers a whole record.
void expect_record(const Expect &e, const std::string &what) {
    const struct config &c = my_config;
    EXPECT_EQ(c.db_host, e.db_host) << what;
    EXPECT_EQ(c.db_user, e.db_user) << what;
    EXPECT_EQ(c.db_pass, e.db_pass) << what;
    EXPECT_EQ(c.db_name, e.db_name) << what;
    EXPECT_EQ(c.db_prefix, e.db_prefix) << what;
    EXPECT_EQ(c.db_socket, e.db_socket) << what;
    EXPECT_EQ(c.ssl_key, e.ssl_key) << what;
    EXPECT_EQ(c.ssl_cert, e.ssl_cert) << what;
    EXPECT_EQ(c.ssl_ca, e.ssl_ca) << what;
    EXPECT_EQ(c.ssl_capath, e.ssl_capath) << what;
    EXPECT_EQ(c.ssl_cipher, e.ssl_cipher) << what;
    EXPECT_EQ(c.ssl_verify, e.ssl_verify) << what;
    EXPECT_EQ(c.mysql_encrypt, e.mysql_encrypt) << what;
    EXPECT_EQ(c.db_port, e.db_port) << what;
    EXPECT_EQ(c.cver, e.cver) << what;
    EXPECT_EQ(c.cookie_expiration, e.cookie_expiration) << what;
}

// The three keys that are enough for a successful read; cases that lack any of them return -2, as
// "comments only" and "leading blanks and format errors" show.
const std::string kAccount = "db_user u\ndb_pass p\ndb_name n\n";

TEST_F(ConfigTest, GrammarTable) {
    // 8191 bytes are read: the line that starts 10 bytes before the limit
    // keeps only "ab" of its value, and a line after the limit is ignored.
    std::string at_limit = kAccount;
    // kAccount is 30 bytes, so the comment holds 8191 - 10 - 30 - 2 = 8149 x's; with its "#" and
    // line feed it ends at byte 8181, where the db_host line starts, and bytes 8181 to 8190 are
    // "db_host ab".
    at_limit += "#" + std::string(8191 - 10 - at_limit.size() - 2, 'x') + "\n";
    // The db_name line lies wholly past the limit, so db_name keeps the "n" of kAccount.
    at_limit += "db_host abcdef\ndb_name after-the-limit\n";
    ASSERT_EQ(at_limit.find("db_host abcdef"), 8181u);

    // content left empty means the file is removed, result is what read_config must return, and
    // expect changes only the fields that differ from the defaults of Expect.
    struct Case {
        const char *what;
        std::optional<std::string> content;  // none: no file
        int result;
        std::function<void(Expect &)> expect;
    } cases[] = {
        {"missing file", std::nullopt, -1, [](Expect &) {}},
        {"empty file", "", -1, [](Expect &) {}},
        {"comments only", "# db_user u\n#db_pass p\n", -2, [](Expect &) {}},
        {"line feeds only", "\n\n\n", -2, [](Expect &) {}},
        {"every key",
         "cver 1\ndb_host db.example\ndb_user gw\ndb_pass pw x\ndb_name gate\ndb_prefix bv_\ndb_port 3310\n"
         "mysql_ssl_key /k\nmysql_ssl_cert /c\nmysql_ssl_ca /ca\nmysql_ssl_capath /cap\nmysql_ssl_cipher AES\n"
         "mysql_ssl_verify yes\nmysql_encrypt yes\ncookie_expiration 60\n",
         0,
         [](Expect &e) {
             // db_pass keeps its inner blank: the value is everything after the first blank up to
             // the line feed.
             e.db_host = "db.example", e.db_user = "gw", e.db_pass = "pw x", e.db_name = "gate", e.db_prefix = "bv_";
             e.db_port = 3310, e.ssl_key = "/k", e.ssl_cert = "/c", e.ssl_ca = "/ca", e.ssl_capath = "/cap";
             e.ssl_cipher = "AES", e.ssl_verify = 'y', e.mysql_encrypt = 'y', e.cookie_expiration = 60;
         }},
        {"cver after db_pass", "db_user u\ndb_pass QUJDREVG\ndb_name n\ncver 2\n", 0,
         [](Expect &e) { e.db_user = "u", e.db_pass = "QUJDREVG", e.db_name = "n", e.cver = 2; }},
        {"socket path", kAccount + "db_port /run/mysqld/mysqld.sock\n", 0,
         [](Expect &e) { e.db_user = "u", e.db_pass = "p", e.db_name = "n", e.db_socket = "/run/mysqld/mysqld.sock"; }},
        {"digits and a blank", kAccount + "db_port 3307 \n", 0,
         [](Expect &e) { e.db_user = "u", e.db_pass = "p", e.db_name = "n", e.db_socket = "3307 "; }},
        {"CRLF", "db_host h\r\ndb_user u\r\ndb_pass p\r\ndb_name n\r\ndb_port 3307\r\n", 0,
         [](Expect &e) {
             // Only the line feed ends a line, so each value keeps its carriage return; "3307\r"
             // is not all digits, so it becomes a socket path and db_port stays 3306.
             e.db_host = "h\r", e.db_user = "u\r", e.db_pass = "p\r", e.db_name = "n\r", e.db_socket = "3307\r";
         }},
        {"two blanks", "db_user  u \t\ndb_pass p\ndb_name n\n", 0,
         [](Expect &e) { e.db_user = " u \t", e.db_pass = "p", e.db_name = "n"; }},
        {"tab line", kAccount + "db_host\tdb.example\n", 0,
         [](Expect &e) { e.db_user = "u", e.db_pass = "p", e.db_name = "n"; }},
        {"leading blanks and format errors",
         "  db_user u\n db_pass p\n  db_name\ndb_name \ndb_name \t \n  db_name \n #db_name n\nDB_NAME n\n", -2,
         [](Expect &e) { e.db_user = "u", e.db_pass = "p"; }},
        {"value window of 127", "db_user u\ndb_pass p\ndb_name" + std::string(126, ' ') + "x\ndb_host" +
                                    std::string(127, ' ') + "x\n",
         0, [](Expect &e) { e.db_user = "u", e.db_pass = "p", e.db_name = std::string(100, ' '); }},
        {"yesterday", kAccount + "mysql_encrypt yesterday\nmysql_ssl_verify Yes\n", 0,
         [](Expect &e) { e.db_user = "u", e.db_pass = "p", e.db_name = "n", e.mysql_encrypt = 'y'; }},
        {"no cannot undo yes", kAccount + "mysql_encrypt yes\nmysql_encrypt no\nmysql_ssl_verify yes\n", 0,
         [](Expect &e) { e.db_user = "u", e.db_pass = "p", e.db_name = "n", e.mysql_encrypt = 'y', e.ssl_verify = 'y'; }},
        {"cookie 0, negative, word", kAccount + "cookie_expiration 0\ncookie_expiration -5\ncookie_expiration ten\n", 0,
         [](Expect &e) { e.db_user = "u", e.db_pass = "p", e.db_name = "n"; }},
        {"later line wins", kAccount + "db_name m\ndb_port 1\ndb_port 2\n", 0,
         [](Expect &e) { e.db_user = "u", e.db_pass = "p", e.db_name = "m", e.db_port = 2; }},
        {"long values are cut",
         "db_user " + std::string(40, 'u') + "\ndb_pass p\ndb_name n\ndb_prefix " + std::string(20, 'f') + "\n", 0,
         [](Expect &e) { e.db_user = std::string(32, 'u'), e.db_pass = "p", e.db_name = "n", e.db_prefix = std::string(10, 'f'); }},
        {"8191-byte limit", at_limit, 0,
         [](Expect &e) { e.db_user = "u", e.db_pass = "p", e.db_name = "n", e.db_host = "ab"; }},
    };
    // Every case starts from the defaults of Expect, so read_config has to reset my_config on each
    // call rather than keep the previous case's values; the file is removed first so the
    // missing-file case really has none.
    for (const auto &c : cases) {
        std::remove(conf.c_str());
        if (c.content) bvtest::write_file(conf, *c.content);
        Expect e;
        c.expect(e);
        EXPECT_EQ(read_config(), c.result) << c.what;
        expect_record(e, c.what);
    }
}

// Run in child processes so the messages on standard error can be captured; SetUp creates no
// configuration file, so the first read sees none and returns -1.
TEST_F(ConfigTest, ReportsTheFailures) {
    auto r = bvtest::run_child([] { std::printf("%d", read_config()); });
    EXPECT_EQ(r.out, "-1");
    EXPECT_NE(r.err.find("read_config(): Could not read config file\n"), std::string::npos) << r.err;
    // Only db_user is present, so the read fails with -2 and ends its output with the db error
    // message.
    bvtest::write_file(conf, "db_user u\n");
    r = bvtest::run_child([] { std::printf("%d", read_config()); });
    EXPECT_EQ(r.out, "-2");
    EXPECT_TRUE(r.err.ends_with("Error loading db configuration.")) << r.err;
}

// The password appears on a CRLF line, after leading blanks, after a tab, under db_password and in
// a comment; none of these forms may put it on standard error.
TEST_F(ConfigTest, TraceMasksThePassword) {
    const std::string pw = "Plain-Pw-4417";
    bvtest::write_file(conf, "db_user u\r\ndb_pass " + pw + "\r\n  db_pass " + pw + "\ndb_pass\t" + pw +
                                 "\ndb_password " + pw + "\n# db_pass " + pw + "\ndb_name n\n");
    auto r = bvtest::run_child([] {
        int res = read_config();
        // Printed from the child, because read_config fills the child's own copy of my_config,
        // which the parent never sees.
        std::printf("%d|%s", res, my_config.db_pass);
    });
    EXPECT_EQ(r.out, "0|" + pw);
    EXPECT_EQ(r.err.find(pw), std::string::npos) << r.err;
    // The masked forms the trace must show instead: the raw lines, the parsed key, the assignment
    // and the copy call with its 257-byte field size.
    for (const char *line : {"Config line: db_pass ********\n", "Config line:   db_pass ********\n", "Config line: # db_pass ********\n",
                             "config[db_pass] => ********\n", "\ndb_pass = ********\n",
                             "FUNCTION safe_strncpy(*dst, src, size): ********, 257\n"})
        EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
}

// ---- encrypted values ----

TEST_F(ConfigTest, DecryptReadsOpensslCipherText) {
    // 40 plain bytes take 8 bytes of PKCS #7 padding, so openssl writes 48 bytes of cipher text.
    std::string iv = random_bytes(16), plain = text_of(40, 'd');
    auto ct = bvtest::run_cmd({"openssl", "enc", "-aes-128-cbc", "-K", bvtest::hex(key), "-iv", bvtest::hex(iv)}, {},
                              plain);
    ASSERT_EQ(ct.out.size(), 48u);
    std::string out(48, 'x');
    auto *k = reinterpret_cast<const unsigned char *>(key.data());
    auto *v = reinterpret_cast<const unsigned char *>(iv.data());
    // decrypt returns the plain length, 40, and the 8 trailing 'x' bytes show it writes only those
    // 40 bytes.
    EXPECT_EQ(decrypt(reinterpret_cast<const unsigned char *>(ct.out.data()), 48, k, v,
                      reinterpret_cast<unsigned char *>(out.data())),
              40);
    EXPECT_EQ(out.substr(0, 40), plain);
    EXPECT_EQ(out.substr(40), std::string(8, 'x')) << "wrote a terminator or more";

    // 40 is not a whole number of 16-byte blocks, so decrypt ends the process with status 1;
    // running it in a child keeps the test process alive.
    auto r = bvtest::run_child([&] {
        unsigned char buf[48];
        decrypt(reinterpret_cast<const unsigned char *>(ct.out.data()), 40, k, v, buf);
        std::printf("returned");
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\r\nCipher context error\r\n\x1b]0;\x07");
}

// 0 and 16 each get a whole block of padding, and 1000 spans many blocks; dest is as long as the
// Base64 text, which is always longer than the plain text, so the terminator fits.
TEST_F(ConfigTest, ReadsValuesWrittenByOpenssl) {
    for (std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{100},
                            std::size_t{1000}}) {
        std::string plain = text_of(len, static_cast<char>(len));
        std::string value = openssl_value(plain);
        std::vector<char> dest(value.size());
        EXPECT_EQ(conf_decrypt(dest.data(), value.c_str()), static_cast<int>(len));
        EXPECT_EQ(std::string(dest.data()), plain);
    }
    // one cipher block: 64 decoded bytes, at most 15 plain bytes
    std::string raw = openssl_raw(text_of(15, 'a'), key);
    // 16 vector bytes + 32 filler bytes + one 16-byte block = 64.
    EXPECT_EQ(raw.size(), 64u);
}

TEST_F(ConfigTest, EncryptedPasswordInTheFile) {
    // the longest that fits, on a CRLF line: the carriage return is the one
    // character after the last group of four, which the decoder ignores
    const std::string plain = text_of(255, 'p');
    bvtest::write_file(conf, "cver 2\ndb_user u\ndb_pass " + openssl_value(plain) + "\r\ndb_name n\n");
    auto r = bvtest::run_child([] {
        int res = read_config();
        std::printf("%d|%s", res, my_config.db_pass);
    });
    EXPECT_EQ(r.out, "0|" + plain) << r.err;
    // The trace masks the decrypted text, and neither its first 20 bytes nor the key's Base64 may
    // appear anywhere on standard error.
    EXPECT_NE(r.err.find("plain: ********\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(plain.substr(0, 20)), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(b64(key)), std::string::npos) << r.err;

    // a negative version counts as 2 or more
    const std::string pw = "Neg-Version-Pw";
    // cver is unsigned, so -1 is stored as its largest value and the password is still decrypted
    // as under version 2.
    bvtest::write_file(conf, "cver -1\ndb_user u\ndb_pass " + openssl_value(pw) + "\ndb_name n\n");
    EXPECT_EQ(read_config(), 0);
    EXPECT_EQ(my_config.db_pass, pw);
    EXPECT_EQ(my_config.cver, static_cast<unsigned>(-1));
}

// 256 plain bytes pad to 272 cipher bytes, more than the 257-byte field; the value is refused
// before decryption, so no db_pass remains and the read returns -2 with an empty field.
TEST_F(ConfigTest, RefusesAPasswordLongerThanItsField) {
    // 256 characters and more: the cipher text would not fit the field
    for (std::size_t len : {std::size_t{256}, std::size_t{300}, std::size_t{2000}}) {
        std::string plain = text_of(len, 'q');
        bvtest::write_file(conf, "cver 2\ndb_user u\ndb_pass " + openssl_value(plain) + "\ndb_name n\n");
        auto r = bvtest::run_child([] {
            int res = read_config();
            std::printf("%d|%zu", res, std::strlen(my_config.db_pass));
        });
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "-2|0") << len;
        EXPECT_NE(r.err.find("does not fit 257 bytes"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("decrypt: plaintext_len"), std::string::npos) << "decrypted anyway";
    }
    // an earlier password stays when a later one cannot be taken
    bvtest::write_file(conf, "db_user u\ndb_pass first\ncver 2\ndb_pass " + openssl_value(text_of(256, 'r')) +
                                 "\ndb_name n\n");
    // The plain "first" is read before cver 2 and is taken as it stands; the refused encrypted
    // line after it leaves it in place.
    EXPECT_EQ(read_config(), 0);
    EXPECT_STREQ(my_config.db_pass, "first");
}

// The text of a valid value of exactly 4095 characters: 1023 groups that
// decode to 3056 bytes (13 of them padded), and 3 ignored characters.
std::string value_of_4095(const std::string &raw) {
    // 3000 plain bytes pad to 3008, plus the 48-byte head gives 3056.
    EXPECT_EQ(raw.size(), 3056u);
    // 3030 bytes encode to 1010 whole groups, 4040 characters.
    std::string text = b64(raw.substr(0, 3030));
    // Each 2-byte slice encodes to one group ending in a padding character, so 13 padded groups
    // (52 characters) sit in the middle of the text, and the reader has to take them.
    for (std::size_t i = 3030; i < 3056; i += 2) text += b64(raw.substr(i, 2));
    // 4040 + 52 + 3 = 4095; the three trailing characters make no whole group and are ignored.
    return text + "AAA";
}

TEST_F(ConfigTest, ValueTextLimits) {
    std::string plain = text_of(3000, 's');
    std::string text = value_of_4095(openssl_raw(plain, key));
    ASSERT_EQ(text.size(), 4095u);
    std::vector<char> dest(4096);
    EXPECT_EQ(conf_decrypt(dest.data(), text.c_str()), 3000);
    EXPECT_EQ(std::string(dest.data()), plain);

    // Each case must leave the buffer's "keep" untouched, which shows nothing is written on
    // failure.
    struct Case {
        const char *what;
        std::string cipher;
        int result;
        std::vector<std::string> lines;
    } cases[] = {
        {"4096 characters", text + "A", -1, {"ERROR 0986-2\n"}},
        {"line break inside", openssl_value("abc").insert(20, "\n"), -5, {"bretval2 - -1\n", "ERROR 0985-1\n"}},
        {"empty", "", -5, {"bretval2 - -1\n", "ERROR 0985-1\n"}},
    };
    for (const auto &c : cases) {
        auto r = bvtest::run_child([&] {
            char out[8] = "keep";
            int res = conf_decrypt(out, c.cipher.c_str());
            std::printf("%d|%s", res, out);
        });
        EXPECT_EQ(r.out, std::to_string(c.result) + "|keep") << c.what;
        for (const auto &l : c.lines) EXPECT_NE(r.err.find(l), std::string::npos) << c.what << "\n" << r.err;
    }
}

// Each case is run in a child, because a cipher failure ends the process instead of returning.
TEST_F(ConfigTest, CipherFailuresEndTheProcess) {
    std::string good = openssl_raw("abcdefgh", key);
    // a cipher text whose padding does not check out under another key
    std::string other = random_bytes(16), wrong;
    // A random wrong key can by chance still give valid padding, so up to 50 values are tried; a
    // non-zero exit from openssl shows the padding check failed under other.
    for (int i = 0; i < 50 && wrong.empty(); ++i) {
        std::string raw = openssl_raw("abcdefgh", key);
        auto d = bvtest::run_cmd({"openssl", "enc", "-d", "-aes-128-cbc", "-K", bvtest::hex(other), "-iv",
                                  bvtest::hex(raw.substr(0, 16))},
                                 {}, raw.substr(48));
        if (d.status != 0) wrong = raw;
    }
    ASSERT_FALSE(wrong.empty());
    struct Case {
        const char *what;
        std::string raw;
        std::string ck_key;
    } cases[] = {
        {"48 bytes", good.substr(0, 48), key},
        {"20 bytes", good.substr(0, 20), key},
        {"50 bytes", good.substr(0, 50), key},
        {"not whole blocks", good + "12345678", key},
        {"wrong key", wrong, other},
    };
    for (const auto &c : cases) {
        // Each case writes its own key file, so only the wrong-key case decrypts under other.
        bvtest::write_file(ck, b64(c.ck_key) + "\n");
        std::string value = b64(c.raw);
        auto r = bvtest::run_child([&] {
            char out[256];
            conf_decrypt(out, value.c_str());
            std::printf("returned");
        });
        EXPECT_EQ(r.status, 1) << c.what << "\n" << r.err;
        EXPECT_EQ(r.out.find("returned"), std::string::npos) << c.what;
        EXPECT_NE(r.out.find("\r\nCipher context error\r\n"), std::string::npos) << c.what << r.out;
        // The reader traces the decoded size minus the 48-byte head: 50 bytes give 2, and 48 bytes
        // give 0.
        EXPECT_NE(r.err.find("raw_data_len: " + std::to_string(static_cast<int>(c.raw.size()) - 48) + "\n"),
                  std::string::npos)
            << c.what << r.err;
    }
}

// A successful read returns 11, the length of "Key-File-Pw"; only the first line of the key file
// counts, and its decoded length must be exactly 16 bytes.
TEST_F(ConfigTest, KeyFile) {
    std::string value = openssl_value("Key-File-Pw");
    struct Case {
        const char *what;
        std::optional<std::string> content;
        int mode;
        int result;
        std::vector<std::string> lines;
    } cases[] = {
        {"CRLF line end", b64(key) + "\r\n", 0600, 11, {"ck decoded: boutlen - 16\n"}},
        {"no line end", b64(key), 0600, 11, {}},
        {"more lines after", b64(key) + "\nsecond line\n", 0600, 11, {}},
        {"short key", b64(key.substr(0, 8)) + "\n", 0600, -2, {"ck decoded: boutlen - 8\n", "ERROR 0976-1\n"}},
        {"long key", b64(key + "x") + "\n", 0600, -2, {"ck decoded: boutlen - 17\n", "ERROR 0976-1\n"}},
        {"empty", "", 0600, -3, {"bretval1 - -1\n", "ERROR 0975-1\n"}},
        {"not Base64", "!!!!" + b64(key).substr(4) + "\n", 0600, -3, {"bretval1 - -1\n", "ERROR 0975-1\n"}},
        {"missing", std::nullopt, 0600, -3, {ck, "bretval1 - -1\n", "ERROR 0975-1\n"}},
        {"readable by others", b64(key) + "\n", 0644, -3, {ck, "grants access to others", "ERROR 0975-1\n"}},
    };
    for (const auto &c : cases) {
        // The key file written by SetUp is removed so the missing case has none, and each case
        // writes its own with the mode under test.
        std::remove(ck.c_str());
        if (c.content) bvtest::write_file(ck, *c.content, c.mode);
        auto r = bvtest::run_child([&] {
            char out[64] = "keep";
            int res = conf_decrypt(out, value.c_str());
            std::printf("%d|%s", res, out);
        });
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(r.out, std::to_string(c.result) + "|" + (c.result >= 0 ? "Key-File-Pw" : "keep")) << c.what;
        for (const auto &l : c.lines) EXPECT_NE(r.err.find(l), std::string::npos) << c.what << "\n" << r.err;
        // Neither the key's Base64 nor the decrypted password may reach standard error, whichever
        // way the read ends.
        EXPECT_EQ(r.err.find(b64(key)), std::string::npos) << c.what;
        EXPECT_EQ(r.err.find("Key-File-Pw"), std::string::npos) << c.what;
    }
}

// ---- bvkeytool ----

TEST_F(ConfigTest, KeytoolWritesKeysAndValues) {
    std::string new_ck = dir.file("new.ck");
    // A 16-byte key is 24 Base64 characters, which with the line feed makes the 25 bytes checked
    // below.
    auto r = bvtest::run_cmd({bvtest::tool_path("bvkeytool"), "ck-init", new_ck});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string text = bvtest::read_file(new_ck);
    ASSERT_EQ(text.size(), 25u);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(r.err.find(text.substr(0, 24)), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(new_ck.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second ck-init on an existing file has to fail and leave the key as it was.
    r = bvtest::run_cmd({bvtest::tool_path("bvkeytool"), "ck-init", new_ck});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(bvtest::read_file(new_ck), text) << "replaced without --force";
    auto dec = bvtest::run_cmd({"openssl", "base64", "-d", "-A"}, {}, text.substr(0, 24));
    ASSERT_EQ(dec.out.size(), 16u);
    std::string new_key = dec.out;

    // Each plain text is sent with no line end, with a line feed and with CRLF, and all three must
    // decrypt to the bare text, so the tool strips one line end.
    for (std::string plain : {std::string(""), std::string("db pass\tword"), text_of(255, 'k')}) {
        for (const char *end : {"", "\n", "\r\n"}) {
            auto enc = bvtest::run_cmd({bvtest::tool_path("bvkeytool"), "encrypt-config-value"},
                                       {{"BRIVANE_CK_FILE", new_ck}}, plain + end);
            ASSERT_EQ(enc.status, 0) << enc.err;
            ASSERT_TRUE(enc.out.ends_with("\n"));
            std::string value = enc.out.substr(0, enc.out.size() - 1);
            if (!plain.empty()) {
                EXPECT_EQ(enc.err.find(plain), std::string::npos);
            }
            EXPECT_EQ(enc.err.find(text.substr(0, 24)), std::string::npos);

            // the openssl command line
            auto raw = bvtest::run_cmd({"openssl", "base64", "-d", "-A"}, {}, value);
            // PKCS #7 always adds 1 to 16 bytes: an empty text gives 48 + 16 = 64 bytes, and 255
            // bytes give 48 + 256 = 304.
            ASSERT_EQ(raw.out.size(), 48 + (plain.size() / 16 + 1) * 16);
            auto d = bvtest::run_cmd({"openssl", "enc", "-d", "-aes-128-cbc", "-K", bvtest::hex(new_key), "-iv",
                                      bvtest::hex(raw.out.substr(0, 16))},
                                     {}, raw.out.substr(48));
            EXPECT_EQ(d.status, 0) << d.err;
            EXPECT_EQ(d.out, plain);

            // the configuration reader
            setenv("BRIVANE_CK_FILE", new_ck.c_str(), 1);
            bvtest::write_file(conf, "cver 2\ndb_user u\ndb_pass " + value + "\ndb_name n\n");
            // An empty password decrypts to an empty db_pass, and the read then fails with -2, as
            // a missing password does.
            EXPECT_EQ(read_config(), plain.empty() ? -2 : 0);
            EXPECT_EQ(my_config.db_pass, plain);
        }
    }

    // a value the reader would refuse is not written
    r = bvtest::run_cmd({bvtest::tool_path("bvkeytool"), "encrypt-config-value"}, {{"BRIVANE_CK_FILE", new_ck}},
                        text_of(256, 'l'));
    // 256 bytes is one more than the reader accepts, so the tool writes nothing to standard
    // output.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find("at most 255 bytes"), std::string::npos) << r.err;

    // without a usable key nothing is written
    r = bvtest::run_cmd({bvtest::tool_path("bvkeytool"), "encrypt-config-value"},
                        {{"BRIVANE_CK_FILE", dir.file("none")}}, "pw");
    // The tool fails when the key file cannot be read, and its message names the path.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find(dir.file("none")), std::string::npos) << r.err;
}

TEST_F(ConfigTest, KeytoolInitWritesTheKeyFileToo) {
    std::string rec = dir.file("bvl.key"), new_ck = dir.file("init.ck");
    auto r = bvtest::run_cmd({bvtest::tool_path("bvkeytool"), "init", "--ck", new_ck, rec});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(bvtest::read_file(rec).find("\nprke "), std::string::npos);
    std::string text = bvtest::read_file(new_ck);
    EXPECT_EQ(text.size(), 25u);
    setenv("BRIVANE_CK_FILE", new_ck.c_str(), 1);
    // The tool reads the key from the environment set just above; the returned 7 is the length of
    // "Init-Pw", without its line feed.
    auto enc = bvtest::run_cmd({bvtest::tool_path("bvkeytool"), "encrypt-config-value"}, {}, "Init-Pw\n");
    ASSERT_EQ(enc.status, 0) << enc.err;
    char out[64];
    EXPECT_EQ(conf_decrypt(out, enc.out.substr(0, enc.out.size() - 1).c_str()), 7);
    EXPECT_STREQ(out, "Init-Pw");
}

}  // namespace
