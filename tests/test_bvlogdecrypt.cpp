/*
 * Runs the bvlogdecrypt and bvkeytool commands on logs made with the openssl command line, and
 * checks the library's log key derivation the same way. The fixture writes a key record and a
 * configuration for a test database, and passes both through environment variables. make_log
 * encrypts a plain text with RC4 under the key that openssl_log_key derives from the record's sslt
 * and pslt. Tests compare the command's output with expected_output, which models its 1023-byte
 * reads. expect_no_secret checks that no record value and no derived key appears on either output
 * stream.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "brivane/libbvl.h"
#include "logstream.h"
#include "support/db.h"
#include "support/process.h"

namespace {

// The log key as the openssl command line computes it: the first 16 bytes of
// SHA-1 over the SHA-1 of sslt followed by the 8 salt bytes.
std::string openssl_log_key(const std::string &sslt, const std::string &pslt) {
    // Only 8 pslt bytes count, and a shorter pslt is padded with zero bytes, so "12345" is hashed
    // as 12345 and three zeros; od and tr turn the first 16 digest bytes into the 32 hex digits
    // that -K takes.
    std::string salt = pslt.substr(0, 8);
    bvtest::TempDir d;
    bvtest::write_file(d.file("in"), sslt + salt + std::string(8 - salt.size(), '\0'));
    std::string k = bvtest::sh("openssl dgst -sha1 -binary " + d.file("in") +
                               " | openssl dgst -sha1 -binary | head -c 16 | od -An -v -tx1 | tr -d ' \\n'");
    EXPECT_EQ(k.size(), 32u);
    return k;
}

class LogDecrypt : public ::testing::Test {
protected:
    // The four key record fields, written as "name value" lines into bvl.key; expect_no_secret
    // searches both output streams for each of them.
    const std::string sslt_ = "LogSaltPhrase-7f3a9c";
    const std::string pslt_ = "Pepper12XYZ";
    const std::string kp_ = "KeyPassPhrase-0b1d";
    const std::string prke_ = "UHJpdmF0ZUtleVRleHQ=";
    bvtest::TempDir dir_;
    // The command's start-up reads the configuration and the global settings.
    bvtest::TestDb db_;

    void SetUp() override {
        bvtest::write_file(dir_.file("bvl.key"),
                           "sslt " + sslt_ + "\npslt " + pslt_ + "\nprke " + prke_ + "\nkp " + kp_ + "\n");
        bvtest::write_file(dir_.file("bv.conf"), db_.conf_text());
    }

    std::map<std::string, std::optional<std::string>> env() const {
        return {{"BRIVANE_KEY_FILE", dir_.file("bvl.key")}, {"BRIVANE_CONF", dir_.file("bv.conf")}};
    }

    // Encrypts plain with the openssl command line under the installation's log key.
    std::string make_log(const std::string &name, const std::string &plain, const std::string &key_hex = {}) {
        bvtest::write_file(dir_.file(name + ".plain"), plain);
        // An empty key_hex means this installation's key. -nosalt with -K writes bare ciphertext
        // of the plain text's length, and RC4 lives in OpenSSL 3's legacy provider; naming any
        // provider replaces the default set, so default is listed as well.
        std::string key = key_hex.empty() ? openssl_log_key(sslt_, pslt_) : key_hex;
        bvtest::sh("openssl enc -rc4 -provider legacy -provider default -nosalt -K " + key + " -in " +
                   dir_.file(name + ".plain") + " -out " + dir_.file(name));
        return dir_.file(name);
    }

    // Runs the command the way an administrator does.
    bvtest::Result run_decrypt(const std::vector<std::string> &args) {
        std::vector<std::string> argv{bvtest::tool_path("bvlogdecrypt")};
        argv.insert(argv.end(), args.begin(), args.end());
        return bvtest::run_cmd(argv, env());
    }

    void expect_no_secret(const bvtest::Result &r) {
        // The derived key is searched for only in its hex form.
        for (const auto &v : {sslt_, pslt_, kp_, prke_, openssl_log_key(sslt_, pslt_)}) {
            EXPECT_EQ(r.out.find(v), std::string::npos) << "stdout shows a key record value";
            EXPECT_EQ(r.err.find(v), std::string::npos) << "stderr shows a key record value: " << r.err;
        }
    }
};

// Models the command's output: each read of at most 1023 bytes is printed after "Read count: n\n",
// and the run ends after a zero-length read, so 1024 bytes give counts 1023, 1, 0 and an empty log
// gives just 0.
std::string expected_output(const std::string &plain) {
    std::string out;
    size_t off = 0;
    for (;;) {
        size_t n = std::min<size_t>(1023, plain.size() - off);
        out += "Read count: " + std::to_string(n) + "\n" + plain.substr(off, n);
        off += n;
        if (n == 0) return out;
    }
}

std::string sample_text(size_t n) {
    std::string s;
    // Repeats numbered shell-like lines and cuts them at n, so the length is exact.
    for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + ": $ ls -la /etc\n";
    s.resize(n);
    return s;
}

TEST_F(LogDecrypt, DecryptsOpensslLogs) {
    std::string with_zeros = sample_text(2500);
    // 2500 bytes split into 1023, 1023 and 454, and the counts show that zero bytes inside a chunk
    // do not shorten a read.
    with_zeros[100] = '\0';   // zero bytes inside the first chunk
    with_zeros[101] = '\0';
    with_zeros[1500] = '\0';  // and inside the second
    struct Case {
        const char *name;
        std::string plain;
        const char *counts;
    } cases[] = {
        {"empty", "", "0"},
        {"exact", sample_text(1023), "1023 0"},
        {"zeros", with_zeros, "1023 1023 454 0"},
        {"one-more", sample_text(1024), "1023 1 0"},
    };
    for (const auto &c : cases) {
        auto r = run_decrypt({make_log(c.name, c.plain)});
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, expected_output(c.plain)) << c.name;
        std::string counts;
        // Gathers the number after each "Read count: " label, which is 12 characters long, into a
        // space-separated list.
        for (size_t p = 0; (p = r.out.find("Read count: ", p)) != std::string::npos; p += 12)
            counts += (counts.empty() ? "" : " ") + r.out.substr(p + 12, r.out.find('\n', p) - p - 12);
        EXPECT_EQ(counts, c.counts) << c.name;
        EXPECT_NE(r.err.find("EVP_BytesToKey: count = 16\n"), std::string::npos) << r.err;
        expect_no_secret(r);
    }
}

TEST_F(LogDecrypt, AnotherInstallationsKeyGivesUnreadableText) {
    std::string plain = sample_text(3000);
    // A foreign key still decrypts with status 0 and keeps the length, so 3000 bytes end with a
    // read of 954, but the text differs.
    auto r = run_decrypt({make_log("foreign", plain, openssl_log_key("OtherSalt", "OtherPep"))});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out, expected_output(plain));
    EXPECT_NE(r.out.find("Read count: 954\n"), std::string::npos);
}

TEST_F(LogDecrypt, Failures) {
    // A wrong argument count is reported on standard output, not standard error.
    auto r = run_decrypt({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Invalid number of arguments\n");
    r = run_decrypt({"a", "b"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Invalid number of arguments\n");

    // a log that cannot be opened is a failure, reported as one
    r = run_decrypt({dir_.file("no-such.log")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Could not open log file: No such file or directory\nfile: " + dir_.file("no-such.log") + "\n"),
              std::string::npos)
        << r.err;

    // a read error ends with status 1 after its message
    r = run_decrypt({dir_.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Could not read log file: Is a directory"), std::string::npos) << r.err;
    expect_no_secret(r);
}

TEST_F(LogDecrypt, OutputThatCannotBeWrittenIsAFailure) {
    std::string log = make_log("full", sample_text(5000));
    // The shell sends standard output to /dev/full, where writes fail with ENOSPC; $0 is the tool
    // and $1 the log.
    auto r = bvtest::run_cmd({"/bin/sh", "-c", "\"$0\" \"$1\" > /dev/full", bvtest::tool_path("bvlogdecrypt"), log},
                             env());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Could not write the decrypted log: No space left on device"), std::string::npos) << r.err;
}

TEST_F(LogDecrypt, WriterMatchesOpenssl) {
    std::string plain = sample_text(4000);
    std::string ours = dir_.file("ours.log");
    bvtest::write_file(dir_.file("ours.plain"), plain);
    // encrypt-log is given only the key file, and its output must match openssl's byte for byte.
    auto r = bvtest::run_cmd({bvtest::tool_path("bvkeytool"), "encrypt-log", dir_.file("ours.plain"), ours},
                             {{"BRIVANE_KEY_FILE", dir_.file("bvl.key")}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(bvtest::read_file(ours), bvtest::read_file(make_log("theirs.log", plain)));
    expect_no_secret(r);
}

TEST(LogKey, DerivationMatchesOpenssl) {
    struct Case {
        std::string sslt, pslt;
    } cases[] = {
        {"short", "12345678"},
        {"short", "12345"},  // salt padded with zero bytes
        {std::string(39, 's'), "saltsaltMORE"},
        {"", ""},
    };
    for (const auto &c : cases) {
        // The zero-initialised record keeps the copied strings zero-terminated; the empty case
        // makes openssl hash 8 zero bytes.
        struct bvl rec {};
        std::memcpy(rec.sslt, c.sslt.data(), c.sslt.size());
        std::memcpy(rec.pslt, c.pslt.data(), c.pslt.size());
        unsigned char key[16];
        ASSERT_EQ(bv::derive_log_key(rec, key), 16);
        EXPECT_EQ(bvtest::hex(std::string(reinterpret_cast<char *>(key), 16)), openssl_log_key(c.sslt, c.pslt))
            << c.sslt << "/" << c.pslt;
    }
    // only the first 8 bytes of pslt take part
    struct bvl a {}, b {};
    // The two pslt values differ only after byte 8, so the keys must be equal.
    std::strcpy(a.sslt, "same");
    std::strcpy(b.sslt, "same");
    std::strcpy(a.pslt, "12345678-one");
    std::strcpy(b.pslt, "12345678-two");
    unsigned char ka[16], kb[16];
    bv::derive_log_key(a, ka);
    bv::derive_log_key(b, kb);
    EXPECT_EQ(std::memcmp(ka, kb, 16), 0);
}

}  // namespace
