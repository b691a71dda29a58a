// The control-panel address builder on its own: every address is parsed
// back by a reader written here, and the login parameters must decode to
// exactly the values that went in, whatever characters they hold.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brivane/defines.h"
#include "internal/cpurl.h"
#include "internal/trace.h"

namespace {

// ---- an independent reader of the addresses ----

std::optional<std::string> percent_decode(const std::string &s) {
    // Accepts hex digits in either case and fails on a '%' without two hex digits after it; '+'
    // stays '+', so a password holding '+' only comes back unchanged if the builder escaped it.
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
            return std::nullopt;
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
    }
    return out;
}

// query holds the decoded pairs for comparison, and raw_values the undecoded values, so the tests
// can check how they were escaped.
struct Address {
    std::string scheme, host, port, path;
    std::vector<std::pair<std::string, std::string>> query;  // decoded
    std::vector<std::string> raw_values;                     // as they stand
};

// scheme "://" host ":" port path "?" name "=" value ("&" name "=" value)*
std::optional<Address> parse(const std::string &url) {
    Address a;
    size_t p = url.find("://");
    if (p == std::string::npos) return std::nullopt;
    a.scheme = url.substr(0, p);
    size_t auth = p + 3;
    size_t q = url.find('?', auth);
    if (q == std::string::npos) return std::nullopt;
    size_t slash = url.find('/', auth);
    size_t auth_end = (slash != std::string::npos && slash < q) ? slash : q;
    std::string authority = url.substr(auth, auth_end - auth);
    size_t colon = authority.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    a.host = authority.substr(0, colon);
    a.port = authority.substr(colon + 1);
    a.path = url.substr(auth_end, q - auth_end);
    std::string query = url.substr(q + 1);
    size_t start = 0;
    // Splitting on every '&' means an escaped '&' left unescaped by the builder adds an extra
    // pair; an empty query or a trailing '&' yields a piece with no '=' and fails the parse.
    while (start <= query.size()) {
        size_t amp = query.find('&', start);
        std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        size_t eq = pair.find('=');
        if (eq == std::string::npos) return std::nullopt;
        auto name = percent_decode(pair.substr(0, eq));
        auto value = percent_decode(pair.substr(eq + 1));
        if (!name || !value) return std::nullopt;
        a.query.emplace_back(*name, *value);
        a.raw_values.push_back(pair.substr(eq + 1));
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return a;
}

// Accepts only the 66 unreserved characters and '%' followed by two uppercase hex digits, so it
// also checks that the builder writes uppercase escapes.
bool only_unreserved_or_escapes(const std::string &s) {
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') continue;
        if (c == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2])) && !std::islower(static_cast<unsigned char>(s[i + 1])) &&
            !std::islower(static_cast<unsigned char>(s[i + 2]))) {
            i += 2;
            continue;
        }
        return false;
    }
    return true;
}

// The buffer is one byte longer than size and filled with 'Z', so a missing terminator shows up as
// a strlen that differs from the returned length.
std::string build(const bv::CpUrl &u, bv::CpPassword pw = bv::CpPassword::Encoded, size_t size = URL_LEN) {
    std::vector<char> out(size + 1, 'Z');
    size_t n = bv::cpurl_build(u, pw, out.data(), size);
    EXPECT_LT(n, size) << "does not fit";
    EXPECT_EQ(std::strlen(out.data()), n);
    return out.data();
}

// ---- tests ----

TEST(CpUrl, ShortAndLongFormAsConfigured) {
    // The fields are, in order: scheme, host, port, path, user name, user value, password name,
    // password value and extra variables; an empty extra adds nothing.
    bv::CpUrl u{"https", "10.0.0.5", "2083", "/login", "user", "admin", "pass", "secret", ""};
    EXPECT_EQ(build(u), "https://10.0.0.5:2083/login?user=admin&pass=secret");
    u.extra_vars = "lang=en&theme=dark";
    EXPECT_EQ(build(u), "https://10.0.0.5:2083/login?user=admin&pass=secret&lang=en&theme=dark");
    // the configured parts are taken as they stand, only the login is encoded
    bv::CpUrl v{"http", "web-01.example", "8080", "/cp/a%20b/", "u ser", "a@b", "p", "x y", "k=v w"};
    // Only the user and password values are encoded: "a@b" becomes "a%40b" and "x y" becomes
    // "x%20y", while the blanks in the path, name and extra stay.
    EXPECT_EQ(build(v), "http://web-01.example:8080/cp/a%20b/?u ser=a%40b&p=x%20y&k=v w");
}

// Login names and passwords that would break an address written as it
// stands: each must come back unchanged from the address's parameters.
TEST(CpUrl, LoginParametersDecodeToTheOriginals) {
    const std::vector<std::string> passwords = {
        "plain",        "p&ss=word",      "a#b",         "100%",         "a+b c",           "x/y?z",
        "u@h:p",        "quote'\"<>",     "semi;co,mma", "&user=root",   "%41%42",          "back\\slash",
        "tab\tnl\n",    "\x01\x7f\x80\xff", "ünïcödé €",  "~-._AZaz09",   "",                std::string(100, '&'),
        "[ipv6]:{}|^`", "=",
    };
    const std::vector<std::string> users = {"admin", "admin@example.com", "dom\\user", "a b", "x&y=z", "", "ü"};
    for (const std::string &user : users) {
        for (const std::string &pass : passwords) {
            bv::CpUrl u{"https", "192.0.2.7", "443", "/login.php", "login", user.c_str(), "pw", pass.c_str(),
                        "lang=de&x=1"};
            std::string url = build(u);
            auto a = parse(url);
            ASSERT_TRUE(a) << url;
            EXPECT_EQ(a->scheme, "https");
            EXPECT_EQ(a->host, "192.0.2.7");
            EXPECT_EQ(a->port, "443");
            EXPECT_EQ(a->path, "/login.php");
            // The two login pairs plus the two pairs of the extra variables.
            ASSERT_EQ(a->query.size(), 4u) << url;
            EXPECT_EQ(a->query[0], (std::pair<std::string, std::string>{"login", user})) << url;
            EXPECT_EQ(a->query[1], (std::pair<std::string, std::string>{"pw", pass})) << url;
            EXPECT_EQ(a->query[2], (std::pair<std::string, std::string>{"lang", "de"}));
            EXPECT_EQ(a->query[3], (std::pair<std::string, std::string>{"x", "1"}));
            // Every byte of both login values outside the unreserved set must appear as an escape.
            EXPECT_TRUE(only_unreserved_or_escapes(a->raw_values[0])) << url;
            EXPECT_TRUE(only_unreserved_or_escapes(a->raw_values[1])) << url;
        }
    }
}

TEST(CpUrl, UnreservedCharactersStayAndEveryOtherByteIsEscaped) {
    // 26 + 26 + 10 + 4 = 66 unreserved characters; of the bytes 1 to 255 the other 189 take three
    // characters each, 66 + 567 = 633 in all.
    EXPECT_EQ(bv::percent_encoded_length("~-._AZaz09"), 10u);
    char out[64];
    std::string all;
    for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
    std::vector<char> enc(bv::percent_encoded_length(all.c_str()));
    ASSERT_EQ(bv::percent_encode(all.c_str(), enc.data()), enc.size());
    std::string e(enc.begin(), enc.end());
    // 66 unreserved characters stay, the other 189 bytes take three each
    EXPECT_EQ(e.size(), 66u + 3u * 189u);
    EXPECT_EQ(percent_decode(e), all);
    EXPECT_TRUE(only_unreserved_or_escapes(e));
    // The escapes use uppercase hex, so 0xff is written as "%FF".
    size_t n = bv::percent_encode(" %\xff", out);
    EXPECT_EQ(std::string(out, n), "%20%25%FF");
    EXPECT_EQ(bv::percent_encoded_length(nullptr), 0u);
}

// An address is written whole or not at all.
TEST(CpUrl, AddressThatDoesNotFitIsLeftEmptyNotCut) {
    // "http://h:1/?u=a&p=" is 18 characters; the password fills the rest
    const std::string head = "http://h:1/?u=a&p=";
    // The return value is the full length needed whether or not it fits; with the terminator, only
    // totals up to URL_LEN - 1 are written.
    for (size_t total : {size_t{URL_LEN - 2}, size_t{URL_LEN - 1}, size_t{URL_LEN}, size_t{URL_LEN + 1}}) {
        std::string pass(total - head.size(), 'x');
        bv::CpUrl u{"http", "h", "1", "/", "u", "a", "p", pass.c_str(), ""};
        char out[URL_LEN];
        std::memset(out, 'Z', sizeof out);
        size_t n = bv::cpurl_build(u, bv::CpPassword::Encoded, out, sizeof out);
        EXPECT_EQ(n, total);
        if (total <= URL_LEN - 1)
            EXPECT_EQ(std::string(out), head + pass);
        else
            EXPECT_STREQ(out, "") << total;
    }
    // a password whose encoding (not its plain length) is what overflows
    std::string pass(170, '&');  // 510 characters once encoded
    // 170 '&' become 510 characters, so the address needs 18 + 510 = 528, and nothing is written.
    bv::CpUrl u{"http", "h", "1", "/", "u", "a", "p", pass.c_str(), ""};
    char out[URL_LEN];
    EXPECT_EQ(bv::cpurl_build(u, bv::CpPassword::Encoded, out, sizeof out), head.size() + 510);
    EXPECT_STREQ(out, "");
    // no room at all: nothing is written
    char none = 'Z';
    // With a size of 0 the builder still reports the length needed but touches no byte, not even a
    // terminator.
    EXPECT_EQ(bv::cpurl_build(u, bv::CpPassword::Encoded, &none, 0), head.size() + 510);
    EXPECT_EQ(none, 'Z');
}

TEST(CpUrl, MaskedFormShowsTheMaskInsteadOfThePassword) {
    // The user value is still encoded, "a&b" to "a%26b", while kMask stands in place of the
    // password.
    bv::CpUrl u{"https", "host", "443", "/l", "u", "a&b", "p", "Very&Secret#1", "z=1"};
    std::string shown = build(u, bv::CpPassword::Masked);
    EXPECT_EQ(shown, std::string("https://host:443/l?u=a%26b&p=") + bv::kMask + "&z=1");
    EXPECT_EQ(shown.find("Secret"), std::string::npos);
}

TEST(CpUrl, NullPartsCountAsEmpty) {
    // Every pointer of an empty CpUrl is null, and each counts as empty text, leaving only the
    // separators.
    bv::CpUrl u{};
    EXPECT_EQ(build(u), "://:?=&=");
}

}  // namespace
