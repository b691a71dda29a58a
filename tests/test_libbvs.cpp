// Security-code checks against stored forms made by public tools: the old
// form by sha1sum and openssl dgst over salt and code, the current form by
// mkpasswd and openssl passwd over that hexadecimal hash.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "brivane/libbvs.h"
#include "support/db.h"
#include "support/process.h"

namespace {

using bvtest::capture_stderr;
using bvtest::sh;

// The installation salt of these tests (39 characters, the most the key
// record holds), with characters a shell or SQL would treat specially.
const std::string kSalt = "Inst-salt'\"\\$x;7YqZ0pLm#Rt%Vw&Bn*Kd(Fg)";
const std::string kOtherSalt = "another-installation-salt-0042";

void set_salt(const std::string &s) {
    std::memset(my_bvl.sslt, 0, sizeof my_bvl.sslt);
    std::memcpy(my_bvl.sslt, s.data(), s.size());
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Hexadecimal SHA-1 of text by openssl (the text goes through a file, so
// that no shell quoting touches it).
std::string openssl_sha1_of(const std::string &text) {
    bvtest::TempDir d;
    bvtest::write_file(d.file("t"), text);
    return trimmed(sh("openssl dgst -sha1 -r " + d.file("t") + " | cut -c1-40"));
}

// How a stored code is made from the salted text.
using Maker = std::function<std::string(const std::string &salted)>;
const Maker kOldSha1sum = [](const std::string &s) { return bvtest::sha1sum(s); };
const Maker kOldOpenssl = [](const std::string &s) { return openssl_sha1_of(s); };
const Maker kOldUpper = [](const std::string &s) {
    std::string h = bvtest::sha1sum(s);
    for (char &c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return h;
};
Maker crypt_by(const std::string &cmd) {
    return [cmd](const std::string &s) { return trimmed(sh(cmd + " " + bvtest::sha1sum(s))); };
}
const Maker kMkpasswdSha512 = crypt_by("mkpasswd -m sha-512");
const Maker kOpensslSha512 = crypt_by("openssl passwd -6");
const Maker kYescrypt = crypt_by("mkpasswd -m yescrypt");
const Maker kOpensslSha256 = crypt_by("openssl passwd -5");
const Maker kOpensslMd5 = crypt_by("openssl passwd -1");
Maker fixed(const std::string &stored) {
    return [stored](const std::string &) { return stored; };
}

struct Case {
    const char *name;
    Maker make;              // the stored form, from the salted text below
    std::string made_salt;   // salt and code the stored form was made from
    std::string made_code;
    std::string typed;       // what the user types (under kSalt)
    int expect;
    bool old_warning;
};
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

const std::string kCode = "Sec-Code-7431";
// A code that takes the salted text past 255 characters, and variants of
// it: one that differs only beyond the cut, one that differs just before.
const std::string kLong = std::string(230, 'L') + "-tail-beyond-the-cut-" + std::string(40, 'T');
const std::string kLongBeyond = kLong.substr(0, 255 - kSalt.size()) + "something else entirely";
const std::string kLongBefore = kLong.substr(0, 255 - kSalt.size() - 1) + "X" + kLong.substr(255 - kSalt.size());

class VerifySecCode : public ::testing::TestWithParam<Case> {};

TEST_P(VerifySecCode, StoredForms) {
    const Case &c = GetParam();
    const std::string salted = (c.made_salt + c.made_code).substr(0, 255);
    const std::string stored = c.make(salted);
    ASSERT_FALSE(::testing::Test::HasFailure());
    set_salt(kSalt);
    int rc = 99;
    std::string err = capture_stderr([&] { rc = verify_sec_code(stored.c_str(), c.typed.c_str()); });
    EXPECT_EQ(rc, c.expect) << "stored " << stored;
    EXPECT_EQ(err.find("WARNING: old hash\n") != std::string::npos, c.old_warning) << err;
    EXPECT_TRUE(bvtest::in_order(err, {"FUNCTION verify_sec_code(sec_code, sec_code_input): ********, ********",
                                       "sec_code = ********", "sec_code_input = ********",
                                       "salted_sec_code = ********", "sec_code_hash = ********"}));

    // No secret in the trace: salt, typed code, salted text, its hash (in
    // either case) or the stored form.
    const std::string typed_salted = (kSalt + c.typed).substr(0, 255);
    std::vector<std::string> secrets = {kSalt, typed_salted, bvtest::sha1sum(typed_salted)};
    if (stored.size() >= 8) secrets.push_back(stored);
    if (c.typed.size() >= 8) secrets.push_back(c.typed);
    std::string upper = bvtest::sha1sum(typed_salted);
    for (char &ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    secrets.push_back(upper);
    for (const std::string &s : secrets) EXPECT_EQ(err.find(s), std::string::npos) << "secret in trace: " << s;
}

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, VerifySecCode,
    ::testing::Values(
        Case{"OldFormSha1sum", kOldSha1sum, kSalt, kCode, kCode, 0, true},
        Case{"OldFormOpensslDgst", kOldOpenssl, kSalt, kCode, kCode, 0, true},
        Case{"OldFormWrongCode", kOldSha1sum, kSalt, kCode, "Sec-Code-7432", -1, false},
        Case{"OldFormUpperCaseDoesNotVerify", kOldUpper, kSalt, kCode, kCode, -1, false},
        Case{"OldFormOfAnotherInstallation", kOldSha1sum, kOtherSalt, kCode, kCode, -1, false},
        Case{"MkpasswdSha512", kMkpasswdSha512, kSalt, kCode, kCode, 0, false},
        Case{"OpensslPasswdSha512", kOpensslSha512, kSalt, kCode, kCode, 0, false},
        Case{"MkpasswdYescrypt", kYescrypt, kSalt, kCode, kCode, 0, false},
        Case{"OpensslPasswdSha256", kOpensslSha256, kSalt, kCode, kCode, 0, false},
        Case{"OpensslPasswdMd5", kOpensslMd5, kSalt, kCode, kCode, 0, false},
        Case{"Sha512WrongCode", kMkpasswdSha512, kSalt, kCode, "sec-code-7431", -1, false},
        Case{"YescryptWrongCode", kYescrypt, kSalt, kCode, kCode + " ", -1, false},
        Case{"Sha512OfAnotherInstallation", kMkpasswdSha512, kOtherSalt, kCode, kCode, -1, false},
        Case{"EmptyCodeHashesTheSaltAloneOld", kOldSha1sum, kSalt, "", "", 0, true},
        Case{"EmptyCodeHashesTheSaltAloneSha512", kOpensslSha512, kSalt, "", "", 0, false},
        Case{"EmptyCodeAgainstARealCode", kMkpasswdSha512, kSalt, kCode, "", -1, false},
        Case{"CutAt255SameCode", kMkpasswdSha512, kSalt, kLong, kLong, 0, false},
        Case{"CutAt255DifferentBeyondTheCut", kMkpasswdSha512, kSalt, kLong, kLongBeyond, 0, false},
        Case{"CutAt255DifferentBeyondTheCutOld", kOldSha1sum, kSalt, kLong, kLongBeyond, 0, true},
        Case{"CutAt255DifferentJustBeforeTheCut", kMkpasswdSha512, kSalt, kLong, kLongBefore, -1, false},
        // Failure tokens and settings crypt(3) refuses never match, whatever
        // the stored text holds.
        Case{"FailureTokenStar0", fixed("*0"), kSalt, kCode, kCode, -1, false},
        Case{"FailureTokenStar1", fixed("*1"), kSalt, kCode, kCode, -1, false},
        Case{"EmptyStoredForm", fixed(""), kSalt, kCode, "", -1, false},
        Case{"UnknownMethod", fixed("$9$abcdefgh$ijklmnop"), kSalt, kCode, kCode, -1, false},
        Case{"TruncatedSetting", fixed("$6$"), kSalt, kCode, kCode, -1, false}),
    [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// A locked stored form (a '!' in front of a valid string) does not verify,
// while the same string without it does.
TEST(VerifySecCodeMore, LockedFormAndNullArguments) {
    set_salt(kSalt);
    std::string stored = kOpensslSha512(kSalt + kCode);
    ASSERT_FALSE(::testing::Test::HasFailure());
    capture_stderr([&] {
        EXPECT_EQ(verify_sec_code(stored.c_str(), kCode.c_str()), 0);
        EXPECT_EQ(verify_sec_code(("!" + stored).c_str(), kCode.c_str()), -1);
        EXPECT_EQ(verify_sec_code(nullptr, kCode.c_str()), -1);
        EXPECT_EQ(verify_sec_code(stored.c_str(), nullptr), -1);
    });
}

}  // namespace
