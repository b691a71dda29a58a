#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "brivane/libgeneral.h"
#include "internal/copy.h"
#include "support/process.h"

namespace {

TEST(SafeStrncpy, CutsAndZeroFills) {
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    safe_strncpy(buf, "0123456789", 5);
    EXPECT_STREQ(buf, "0123");
    safe_strncpy(buf, "abc", 1);
    EXPECT_STREQ(buf, "");
    std::memset(buf, 'x', sizeof buf);
    safe_strncpy(buf, "ab", 8);
    for (int i = 2; i < 8; ++i) EXPECT_EQ(buf[i], '\0') << i;
}

TEST(SafeStrncat, AppendsWithinCapacity) {
    char buf[6] = "abc";
    safe_strncat(buf, "def", 6);
    EXPECT_STREQ(buf, "abcde");
    safe_strncat(buf, "x", 6);
    EXPECT_STREQ(buf, "abcde");
}

TEST(SecretCopies, NeverShowTheSecretInTheTrace) {
    auto r = bvtest::run_child([] {
        char a[32], b[32] = "x";
        bv::secret_strncpy(a, "hunter2-secret", sizeof a);
        bv::secret_strncat(b, "hunter2-secret", sizeof b);
        std::printf("%s|%s", a, b);
    });
    EXPECT_EQ(r.out, "hunter2-secret|xhunter2-secret");
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("FUNCTION safe_strncpy(*dst, src, size): ********, 32"), std::string::npos) << r.err;
}

TEST(Trim, Table) {
    struct Case {
        const char *in;
        const char *out;
        int len;
    } cases[] = {
        {"", "", 0}, {" \t\r\n\v\f", "", 0}, {" a b ", "a b", 3}, {"x\r", "x", 1}, {"\xa0x\xa0", "\xa0x\xa0", 3},
    };
    for (const auto &c : cases) {
        char buf[32];
        std::strcpy(buf, c.in);
        EXPECT_EQ(trim(buf), c.len) << c.in;
        EXPECT_STREQ(buf, c.out);
    }
}

TEST(Strtr, ReplacesAndSqueezes) {
    struct Case {
        const char *in;
        int squeeze;
        const char *out;
    } cases[] = {
        {"a  b  c", 0, "a__b__c"}, {"a  b  c", 1, "a_b_c"}, {"a_ b", 1, "a_b"}, {"  a", 1, "_a"}, {"", 1, ""},
    };
    for (const auto &c : cases) {
        char buf[32];
        std::strcpy(buf, c.in);
        strtr(buf, ' ', '_', c.squeeze);
        EXPECT_STREQ(buf, c.out) << c.in << " " << c.squeeze;
    }
}

TEST(IsNumeric, Table) {
    EXPECT_EQ(is_numeric("12a", 2), 1);
    EXPECT_EQ(is_numeric("12a", 3), 0);
    EXPECT_EQ(is_numeric("-1", 2), 0);
    EXPECT_EQ(is_numeric("x", 0), 1);
    EXPECT_EQ(is_numeric("1\0" "2", 3), 0);
}

TEST(FileContents, ReadsAndWrites) {
    bvtest::TempDir d;
    char buf[6];
    auto r = bvtest::run_child([&] {
        bvtest::write_file(d.file("empty"), "");
        std::printf("%d", file_get_contents(d.file("empty").c_str(), buf, sizeof buf));
    });
    EXPECT_EQ(r.out, "-1");
    EXPECT_NE(r.err.find("Could not read from file: "), std::string::npos);

    r = bvtest::run_child([&] { std::printf("%d", file_get_contents(d.file("missing").c_str(), buf, sizeof buf)); });
    EXPECT_EQ(r.out, "-1");
    EXPECT_NE(r.err.find("fopen(): No such file or directory"), std::string::npos);

    bvtest::write_file(d.file("five"), "12345");
    EXPECT_EQ(file_get_contents(d.file("five").c_str(), buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "12345");
    bvtest::write_file(d.file("long"), "123456789");
    EXPECT_EQ(file_get_contents(d.file("long").c_str(), buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "12345");

    EXPECT_EQ(file_put_contents(d.file("out").c_str(), ""), 0);
    EXPECT_EQ(bvtest::read_file(d.file("out")), "");
    EXPECT_EQ(file_put_contents(d.file("out").c_str(), "hello"), 5);
    EXPECT_EQ(bvtest::read_file(d.file("out")), "hello");
    r = bvtest::run_child([&] { std::printf("%d", file_put_contents((d.path() + "/no/such/dir").c_str(), "x")); });
    EXPECT_EQ(r.out, "-1");
    r = bvtest::run_child([&] { std::printf("%d", file_put_contents("/dev/full", "x")); });
    EXPECT_EQ(r.out, "-1");
    EXPECT_NE(r.err.find("Could not write to file: /dev/full"), std::string::npos);
}

}  // namespace
