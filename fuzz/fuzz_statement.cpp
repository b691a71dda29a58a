// Escaped values in statements. Any byte string is escaped the way the
// statement helper escapes a caller's text (mysql_real_escape_string), on a
// client handle that is initialised but never connected: it has the client
// library's default character set, the one the gateway's connections
// speak, and the server status of a fresh connection, or of one whose
// server runs with NO_BACKSLASH_ESCAPES. The escaped value is put between
// quotes in a statement (bv::Statement, which refuses a statement longer
// than its buffer and never cuts one, and bv::LongStatement, which takes
// any length); the statement is read back here by the server's rules for a
// quoted string, and the literal must end where the value ends and give
// back the same bytes.
//
// The default character set is utf8mb4: no byte of one of its multibyte
// characters is below 0x80, so a quote or backslash is always a character
// of its own and the literal can be read byte by byte.
#include <mysql.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "brivane/defines.h"
#include "brivane/libbvl.h"
#include "common.h"
#include "internal/dbquery.h"

using bvfuzz::check;

namespace {

// A statement helper connection that fails at once, without the network:
// encryption asked for with a key but no certificate. Statements built on
// it show the helper's bounds; it has nothing to escape on.
bv::Db &closed_db() {
    static bv::Db *db = [] {
        std::memset(&my_config, 0, sizeof my_config);
        my_config.mysql_encrypt = 'y';
        std::strcpy(my_config.ssl_key, "/nonexistent/key.pem");
        return new bv::Db(1);
    }();
    return *db;
}

MYSQL *handle(bool no_backslash) {
    static MYSQL *h = [] {
        MYSQL *m = mysql_init(nullptr);
        check(m != nullptr, "mysql_init");
        return m;
    }();
    // the flag the client library keeps from the server's handshake and
    // statement replies
    if (no_backslash)
        h->server_status |= SERVER_STATUS_NO_BACKSLASH_ESCAPES;
    else
        h->server_status &= ~static_cast<unsigned int>(SERVER_STATUS_NO_BACKSLASH_ESCAPES);
    return h;
}

// Reads the quoted string that starts at text[at] (a quote) by the
// server's rules; at is left after the closing quote. False when the
// string does not end.
bool read_literal(const std::string &text, std::size_t &at, bool no_backslash, std::string &out) {
    if (at >= text.size() || text[at] != '\'') return false;
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\'') {
            if (i + 1 < text.size() && text[i + 1] == '\'') {  // a doubled quote
                out += '\'';
                ++i;
                continue;
            }
            at = i + 1;
            return true;
        }
        if (c == '\\' && !no_backslash && i + 1 < text.size()) {
            char e = text[++i];
            switch (e) {
                case '0': out += '\0'; break;
                case 'b': out += '\b'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'Z': out += '\x1a'; break;
                // kept with their backslash (for LIKE)
                case '%': out += "\\%"; break;
                case '_': out += "\\_"; break;
                default: out += e;
            }
            continue;
        }
        out += c;
    }
    return false;
}

constexpr const char kHead[] = "INSERT INTO `bv_t` (`pad`, `value`) VALUES ('%s', '";
constexpr const char kTail[] = "')";

// Reads a whole statement back: the head with its padding, the value's
// literal, the tail, nothing else.
void read_back(const std::string &st, const std::string &pad, bool no_backslash, const std::string &value) {
    std::string head = "INSERT INTO `bv_t` (`pad`, `value`) VALUES ('" + pad + "', ";
    check(st.compare(0, head.size(), head) == 0, "the statement's head changed");
    std::size_t at = head.size();
    std::string back;
    check(read_literal(st, at, no_backslash, back), "the value's literal does not end");
    check(back == value, "the literal does not give back the value");
    check(st.compare(at, std::string::npos, ")") == 0, "the statement goes on after the value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    bv::Db &db = closed_db();
    bvfuzz::Input in{data, size};
    uint8_t mode = in.byte();
    const bool no_backslash = mode & 1;
    // padding before the value, so that short values reach the bound
    std::size_t pad_len = in.u16() % QUERY_LEN;
    std::string value(in.rest());
    // without backslash escapes a zero byte stays as it is, so there the
    // value is a zero-terminated text, as Statement::escape takes it
    if (no_backslash) value.resize(std::min(value.size(), value.find('\0')));
    const std::string pad(pad_len, 'p');

    // the escaping the helper uses: room for every byte escaped and the
    // terminator
    std::unique_ptr<char[]> esc(new char[2 * value.size() + 1]);
    unsigned long n = mysql_real_escape_string(handle(no_backslash), esc.get(), value.data(), value.size());
    check(n != static_cast<unsigned long>(-1), "escaping failed");
    check(n <= 2 * value.size() && esc[n] == '\0', "escaped value over its room or not terminated");
    check(std::memchr(esc.get(), '\0', n) == nullptr, "a zero byte left in the escaped value");
    const std::string escaped(esc.get(), n);

    // the statement buffer: the whole statement or nothing of the value
    const std::string whole = "INSERT INTO `bv_t` (`pad`, `value`) VALUES ('" + pad + "', '" + escaped + kTail;
    {
        auto st = std::make_unique<bv::Statement>(db, "fuzz_statement");
        bool a = st->add(kHead, pad.c_str());
        std::size_t head_len = st->length();
        bool b = st->add("%s", escaped.c_str());
        bool c = st->add(kTail);
        if (whole.size() < QUERY_LEN) {
            check(a && b && c && !st->refused(), "a statement that fits refused");
            check(st->length() == whole.size() && std::strlen(st->text()) == whole.size() && whole == st->text(),
                  "the statement differs from its pieces");
            read_back(st->text(), pad, no_backslash, value);
        } else {
            check(st->refused() && !(a && b && c), "a statement over the buffer not refused");
            // never cut: the value is in it whole or not at all
            check(st->length() == std::strlen(st->text()), "length and text disagree");
            check(st->length() == (b ? head_len + escaped.size() : a ? head_len : 0),
                  "a refused statement holds part of a piece");
            check(!st->add("x") && st->length() == std::strlen(st->text()), "a refused statement took more");
        }
        // the helper escapes only on a connection of its own
        auto own = std::make_unique<bv::Statement>(db, "fuzz_statement");
        std::string text(value.substr(0, value.find('\0')));
        check(!own->escape(text.c_str()) && own->refused() && own->length() == 0,
              "a value escaped without a connection");
    }
    {
        bv::LongStatement st(db, "fuzz_statement", 64);
        check(st.add(kHead, pad.c_str()) && st.add("%s", escaped.c_str()) && st.add(kTail) && !st.refused(),
              "a long statement refused");
        check(st.length() == whole.size() && whole == st.text(), "the long statement differs from its pieces");
        read_back(st.text(), pad, no_backslash, value);
    }
    return 0;
}
