/*
 * Checks load_bvl, which reads the key record named by BRIVANE_KEY_FILE into the global my_bvl,
 * and bvkeytool init, which writes such a record. Each load runs in a child, so a refused record
 * can end the process with status 1; the child prints the five fields and whether pslt is
 * zero-filled past its end. Every refusal must name the file and the reason on standard error,
 * print the general error, and show no field value on either stream.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "brivane/libbvl.h"
#include "support/process.h"

namespace {

// 39 characters is the longest value the tests accept: the cases below refuse 40 for sslt and kp,
// and bvkeytool init writes exactly 39.
const std::string kSslt = "SsltValue0123456789abcdefghijklmnopqrst";  // 39 characters
const std::string kPslt = "PsltValue";
const std::string kPrke = "UHJrZVZhbHVl";
const std::string kKp = "KpValueSecret";

// The good record also holds a comment line, a CRLF ending after sslt and an empty line;
// ReadsTheRecord expects sslt back without the carriage return, so the loader must tolerate all
// three.
std::string good_record() {
    return "# key record\nsslt " + kSslt + "\r\npslt " + kPslt + "\n\npbke UHVi\nprke " + kPrke + "\nkp " + kKp + "\n";
}

bvtest::Result load(const std::string &path) {
    return bvtest::run_child([&] {
        setenv("BRIVANE_KEY_FILE", path.c_str(), 1);
        load_bvl();
        // The brackets show where each field ends, so a kept carriage return or trailing space
        // would break the comparison.
        std::printf("[%s][%s][%s][%s][%s]", my_bvl.sslt, my_bvl.pslt, my_bvl.pbke, my_bvl.prke, my_bvl.kp);
        // every byte after a terminator is zero
        bool clean = true;
        // Everything from pslt's terminator up to the end of its array must be zero, not just the
        // first byte.
        for (size_t i = std::strlen(my_bvl.pslt); i < sizeof my_bvl.pslt; ++i) clean = clean && my_bvl.pslt[i] == 0;
        std::printf("%s", clean ? "clean" : "dirty");
    });
}

// The four distinctive values of good_record; pbke is left out because its short value could match
// by chance.
void expect_no_value(const bvtest::Result &r) {
    for (const auto &v : {kSslt, kPslt, kPrke, kKp}) {
        EXPECT_EQ(r.err.find(v), std::string::npos) << "stderr shows a value: " << r.err;
        EXPECT_EQ(r.out.find(v), std::string::npos) << "stdout shows a value: " << r.out;
    }
}

TEST(LoadBvl, ReadsTheRecord) {
    bvtest::TempDir d;
    bvtest::write_file(d.file("bvl.key"), good_record());
    auto r = load(d.file("bvl.key"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "[" + kSslt + "][" + kPslt + "][UHVi][" + kPrke + "][" + kKp + "]clean");
    EXPECT_EQ(r.err.find(kKp), std::string::npos);
    EXPECT_EQ(r.err.find(kSslt), std::string::npos);
}

TEST(LoadBvl, RefusesBadRecords) {
    struct Case {
        const char *what;
        std::string content;
        int mode;
        const char *reason;
    } cases[] = {
        {"missing kp", "sslt a\npslt b\nprke c\n", 0600, "kp missing"},
        {"missing sslt", "pslt b\nprke c\nkp d\n", 0600, "sslt missing"},
        {"unknown name", good_record() + "extra x\n", 0600, "unknown name"},
        {"repeated name", good_record() + "kp again\n", 0600, "kp given twice"},
        {"sslt too long", "sslt " + std::string(40, 'x') + "\npslt b\nprke c\nkp d\n", 0600, "sslt longer than its field"},
        {"kp too long", "sslt a\npslt b\nprke c\nkp " + std::string(40, 'k') + "\n", 0600, "kp longer than its field"},
        {"prke too long", "sslt a\npslt b\nprke " + std::string(8192, 'A') + "\nkp d\n", 0600, "prke longer than its field"},
        {"no value", "sslt\npslt b\nprke c\nkp d\n", 0600, "no value"},
        {"readable by others", good_record(), 0604, "grants access to others"},
        {"group writable", good_record(), 0620, "writable by its group"},
    };
    for (const auto &c : cases) {
        bvtest::TempDir d;
        // write_file applies the case's mode, so the permission cases differ from the good record
        // only in the mode.
        bvtest::write_file(d.file("bvl.key"), c.content, c.mode);
        auto r = load(d.file("bvl.key"));
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_NE(r.err.find(d.file("bvl.key")), std::string::npos) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.what << ": " << r.err;
        EXPECT_NE(r.out.find("An error occurred. Please contact administrator."), std::string::npos) << c.what;
        expect_no_value(r);
    }
}

// Mode 0640 shows that group read is allowed while group write (0620) and any access for others
// (0604) are refused.
TEST(LoadBvl, GroupReadableIsAcceptedButForeignOwnerIsNot) {
    bvtest::TempDir d;
    bvtest::write_file(d.file("bvl.key"), good_record(), 0640);
    EXPECT_EQ(load(d.file("bvl.key")).status, 0);
    // chown to another owner needs root, so the foreign owner case runs only when the tests run as
    // root; 4242 is just an owner that is neither root nor the test user.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(d.file("bvl.key").c_str(), 4242, 4242), 0);
        auto r = load(d.file("bvl.key"));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("owned by neither root nor the effective user"), std::string::npos) << r.err;
    }
    // A missing file is refused with the system's reason in the message.
    auto r = load(d.file("missing.key"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot open: No such file or directory"), std::string::npos) << r.err;
}

TEST(Bvkeytool, InitWritesAPrivateRecordThatLoads) {
    bvtest::TempDir d;
    std::string path = d.file("bvl.key");
    auto r = bvtest::run_cmd({bvtest::tool_path("bvkeytool"), "init", path});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Only the permission bits are compared: the new record must be readable and writable by its
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto l = load(path);
    ASSERT_EQ(l.status, 0) << l.err;
    std::string text = bvtest::read_file(path);
    // full-length printable salts and pass phrase, and an encrypted PKCS #8 key
    for (const char *name : {"sslt ", "pslt ", "kp "}) {
        // pos is the newline before the name, so the value starts at pos + 1 + strlen(name); for
        // "kp " that is pos + 4, and its length is end minus that start. The leading newline also
        // means each of these names must not be the record's first line.
        auto pos = text.find(std::string("\n") + name);
        ASSERT_NE(pos, std::string::npos) << name;
        auto end = text.find('\n', pos + 1);
        EXPECT_EQ(end - pos - 1 - std::strlen(name), 39u) << name;
    }
    // "\nprke " is 6 characters, so the value starts right after it and ends at the next newline.
    std::string prke = text.substr(text.find("\nprke ") + 6);
    prke = prke.substr(0, prke.find('\n'));
    bvtest::write_file(d.file("prke.b64"), prke);
    // The prke value is base64 of a PEM document; decoding it with openssl must show an encrypted
    // private key header.
    EXPECT_NE(bvtest::sh("openssl base64 -d -A -in " + d.file("prke.b64")).find("BEGIN ENCRYPTED PRIVATE KEY"),
              std::string::npos);
    // nothing of the record is shown
    std::string kp = text.substr(text.find("\nkp ") + 4, 39);
    EXPECT_EQ(r.err.find(kp), std::string::npos);
    EXPECT_EQ(r.out.find(kp), std::string::npos);

    // an existing record is not replaced unless forced
    auto again = bvtest::run_cmd({bvtest::tool_path("bvkeytool"), "init", path});
    // A second init on an existing path must fail and leave the file byte for byte as it was; only
    // --force writes a new record, which then differs.
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("exists"), std::string::npos);
    EXPECT_EQ(bvtest::read_file(path), text);
    auto forced = bvtest::run_cmd({bvtest::tool_path("bvkeytool"), "init", "--force", path});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_NE(bvtest::read_file(path), text);
}

}  // namespace
