// read_config on any file content. The file is an in-memory file that
// BRIVANE_CONF names; cver 2 passwords are decrypted with the committed
// test key of the configuration values. A password that decodes but does
// not decrypt ends the process by design: cipher_exit.cpp turns that exit
// into an exception, counted here as an expected outcome.
#include <cstdlib>
#include <cstring>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    conf()->set(data, size);
    int rc = 0;
    try {
        rc = read_config();
    } catch (const bvfuzz::FatalExit &) {
        return 0;
    }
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
