// read_config on any file content. The file is an in-memory file that
// BRIVANE_CONF names; cver 2 passwords are decrypted with the committed
// test key of the configuration values. A password that decodes but does
// not decrypt ends the process by design: cipher_exit.cpp turns that exit
// into an exception, counted here as an expected outcome.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "brivane/config.h"
#include "brivane/defines.h"
#include "common.h"

using bvfuzz::check;

namespace {

bool terminated(const char *f, std::size_t cap) { return strnlen(f, cap) < cap; }

bvfuzz::MemFile *conf() {
    static bvfuzz::MemFile *f = [] {
        auto *m = new bvfuzz::MemFile("bv.conf");
        check(::setenv("BRIVANE_CONF", m->path(), 1) == 0, "setenv");
        bvfuzz::use_test_ck();
        return m;
    }();
    return f;
}

// The values of the db_pass lines taken as plain passwords (cver 0 or 1
// in force), as the grammar splits them. An encrypted value (cver 2 or
// more) is shown by the decryption's trace as it stands; only its plain
// text is secret.
std::vector<std::string_view> passwords(std::string_view text) {
    std::vector<std::string_view> out;
    unsigned int cver = 1;
    text = text.substr(0, text.find('\0'));
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (line.empty() || line[0] == '#') continue;
        std::size_t ks = line.find_first_not_of(' ');
        if (ks == std::string_view::npos) continue;
        std::size_t ke = line.find(' ', ks);
        if (ke == std::string_view::npos) continue;
        std::string_view key = line.substr(ks, ke - ks);
        std::string value(line.substr(ke + 1));
        bool has_text = false;
        for (unsigned char c : line.substr(line.find(' '), 127)) has_text = has_text || !std::strchr(" \t\n\v\f\r", c);
        if (!has_text || value.empty()) continue;
        if (key == "cver") {
            long n = std::strtol(value.c_str(), nullptr, 10);
            cver = static_cast<unsigned int>(n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : n);
        }
        if (key == "db_pass" && cver <= 1) out.push_back(line.substr(ke + 1));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    conf()->set(data, size);
    // only what the reader reads counts
    std::string_view file(reinterpret_cast<const char *>(data), std::min<std::size_t>(size, CONF_FILE_MAX - 1));
    int rc = 0;
    std::string trace;
    {
        bvfuzz::StderrCatch caught;
        try {
            rc = read_config();
        } catch (const bvfuzz::FatalExit &) {
            rc = 1;
        }
        trace = caught.end();
    }
    // the password never reaches the trace, plain or decrypted
    for (std::string_view v : passwords(file))
        if (bvfuzz::telling(v, file)) check(trace.find(v) == std::string::npos, "a db_pass value in the trace");
    if (rc == 1) return 0;
    std::string_view pass(my_config.db_pass, strnlen(my_config.db_pass, sizeof my_config.db_pass));
    if (bvfuzz::telling(pass, file) && file.find(pass) == std::string_view::npos) check(trace.find(pass) == std::string::npos, "the password in the trace");
    const struct config &c = my_config;
    check(rc == 0 || rc == -1 || rc == -2, "unexpected result");
    check(terminated(c.db_host, sizeof c.db_host) && terminated(c.db_user, sizeof c.db_user) &&
              terminated(c.db_pass, sizeof c.db_pass) && terminated(c.db_name, sizeof c.db_name) &&
              terminated(c.db_prefix, sizeof c.db_prefix) && terminated(c.db_socket, sizeof c.db_socket) &&
              terminated(c.ssl_key, sizeof c.ssl_key) && terminated(c.ssl_cert, sizeof c.ssl_cert) &&
              terminated(c.ssl_ca, sizeof c.ssl_ca) && terminated(c.ssl_capath, sizeof c.ssl_capath) &&
              terminated(c.ssl_cipher, sizeof c.ssl_cipher),
          "a field is not terminated");
    check(c.ssl_verify == 'y' || c.ssl_verify == 'n', "ssl_verify neither y nor n");
    check(c.mysql_encrypt == 'y' || c.mysql_encrypt == 'n', "mysql_encrypt neither y nor n");
    check(c.cookie_expiration > 0, "cookie_expiration 0");
    if (size == 0 || data[0] == '\0') check(rc == -1 || rc == -2, "empty file accepted");
    if (rc == 0) check(c.db_user[0] && c.db_pass[0] && c.db_name[0], "incomplete account accepted");
    if (rc == -2) check(!c.db_user[0] || !c.db_pass[0] || !c.db_name[0], "complete account refused");
    return 0;
}
