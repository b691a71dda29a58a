// trim, strtr, is_numeric, safe_strncpy and safe_strncat on any text and
// any size within their preconditions, each in a heap buffer of exactly
// its size, checked against a plain reading of their rules.
#include <cstring>
#include <memory>
#include <string>

#include "brivane/libgeneral.h"
#include "common.h"

using bvfuzz::check;

namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::unique_ptr<char[]> heap_text(const std::string &s) {
    std::unique_ptr<char[]> b(new char[s.size() + 1]);
    std::memcpy(b.get(), s.c_str(), s.size() + 1);
    return b;
}

void trim_case(const std::string &s) {
    auto b = heap_text(s);
    int n = trim(b.get());
    std::size_t first = 0, last = s.size();
    while (first < last && space(s[first])) ++first;
    while (last > first && space(s[last - 1])) --last;
    std::string want = s.substr(first, last - first);
    check(n == static_cast<int>(want.size()) && want == b.get(), "trim differs from its rules");
}

void strtr_case(const std::string &s, char src, char dst, int squeeze) {
    auto b = heap_text(s);
    strtr(b.get(), src, dst, squeeze);
    std::string want;
    for (char c : s) {
        if (c == src) {
            if (squeeze && !want.empty() && want.back() == dst) continue;
            want += dst;
        } else {
            want += c;
        }
    }
    // a dst of zero ends the text early; compare what a reader sees
    std::string seen(b.get());
    check(seen == want.substr(0, want.find('\0')), "strtr differs from its rules");
}

void numeric_case(const std::string &s, int length) {
    // a terminated text in a buffer of its exact size; length may reach
    // past the terminator, where the test must stop
    auto b = heap_text(s);
    int want = 1;
    for (int i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(s.c_str()[i]);
        if (c < '0' || c > '9') {
            want = 0;
            break;
        }
    }
    check(is_numeric(b.get(), length) == want, "is_numeric differs from its rules");
}

void copy_case(const std::string &src, int size, char fill) {
    std::unique_ptr<char[]> d(new char[static_cast<std::size_t>(size)]);
    std::memset(d.get(), fill, static_cast<std::size_t>(size));
    check(safe_strncpy(d.get(), src.c_str(), size) == d.get(), "safe_strncpy returns another pointer");
    std::size_t keep = std::min(src.size(), static_cast<std::size_t>(size - 1));
    check(std::memcmp(d.get(), src.data(), keep) == 0, "safe_strncpy copied other text");
    for (std::size_t i = keep; i < static_cast<std::size_t>(size); ++i)
        check(d[i] == '\0', "safe_strncpy left bytes undefined");
}

void cat_case(const std::string &head, const std::string &src, int size) {
    // dst holds a text within its size, or fills the whole size without a
    // terminator: safe_strncat terminates at size - 1 first
    std::unique_ptr<char[]> d(new char[static_cast<std::size_t>(size)]);
    std::size_t h = std::min(head.size(), static_cast<std::size_t>(size));
    std::memcpy(d.get(), head.data(), h);
    if (h < static_cast<std::size_t>(size)) d[h] = '\0';
    std::string before(d.get(), strnlen(d.get(), static_cast<std::size_t>(size - 1)));
    check(safe_strncat(d.get(), src.c_str(), size) == d.get(), "safe_strncat returns another pointer");
    std::string want = before + src;
    want.resize(std::min(want.size(), static_cast<std::size_t>(size - 1)));
    check(strnlen(d.get(), static_cast<std::size_t>(size)) < static_cast<std::size_t>(size),
          "safe_strncat left the text unterminated");
    check(want == d.get(), "safe_strncat differs from its rules");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    bvfuzz::Input in{data, size};
    uint8_t op = in.byte();
    uint16_t a = in.u16();
    uint8_t b = in.byte(), c = in.byte();
    std::string_view rest = in.rest();
    // texts end at their first zero byte, as every caller's do
    std::string text(rest.substr(0, rest.find('\0')));
    switch (op % 5) {
        case 0:
            trim_case(text);
            break;
        case 1:
            strtr_case(text, static_cast<char>(b), static_cast<char>(c), a & 1);
            break;
        case 2:
            numeric_case(text, static_cast<int16_t>(a) % 4096);
            break;
        case 3:
            copy_case(text, 1 + a % 4096, static_cast<char>(b));
            break;
        default: {
            std::size_t cut = std::min<std::size_t>(b * 4u, text.size());
            cat_case(text.substr(0, cut), text.substr(cut), 1 + a % 2048);
            break;
        }
    }
    return 0;
}
