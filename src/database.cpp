// The connection to the gateway database (settings of the configuration
// file, TLS when it asks for it).
#include <libintl.h>

#include <cstdio>

#include "brivane/libbvl.h"
#include "internal/trace.h"

namespace {

// Sets one client option; an option the client library rejects makes the
// connection attempt itself fail later with the library's own reason.
void set_opt(MYSQL *mysql, enum mysql_option opt, const void *value, const char *line) {
    mysql_options(mysql, opt, value);
    bv::trace("%s", line);
}

}  // namespace

extern "C" int connect_database(MYSQL *mysql, int ret) {
    bv::trace("FUNCTION connect_database(*mysql, ret): %d\n", ret);
    mysql_init(mysql);

    const struct config &c = my_config;
    const char *reason = nullptr;
    if (c.mysql_encrypt == 'y') {
        const my_bool on = 1;
        set_opt(mysql, MYSQL_OPT_SSL_ENFORCE, &on, "Set MySQL ssl_enforce\n");
        if (c.ssl_verify == 'y') set_opt(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on, "Set MySQL ssl_verify_server_cert\n");
        bool key = false, cert = false, ca = false;
        if (c.ssl_key[0]) {
            set_opt(mysql, MYSQL_OPT_SSL_KEY, c.ssl_key, "Set MySQL ssl_key\n");
            key = true;
        } else {
            bv::trace("Encryption enabled without key\n");
        }
        if (c.ssl_cert[0]) {
            set_opt(mysql, MYSQL_OPT_SSL_CERT, c.ssl_cert, "Set MySQL ssl_cert\n");
            cert = true;
        } else {
            bv::trace("Encryption enabled without cert\n");
        }
        if (key != cert) {
            reason = "Encryption enabled but key and/or cert not specified";
        } else {
            if (c.ssl_ca[0]) {
                set_opt(mysql, MYSQL_OPT_SSL_CA, c.ssl_ca, "Set MySQL ssl_ca\n");
                ca = true;
            }
            // A CA directory alone does not count: the server must be
            // verifiable by a CA file or the client must authenticate.
            if (!key && !cert && !ca) {
                reason = "Encryption enabled but neither key and cert nor ca specified";
            } else {
                if (c.ssl_capath[0]) set_opt(mysql, MYSQL_OPT_SSL_CAPATH, c.ssl_capath, "Set MySQL ssl_capath\n");
                if (c.ssl_cipher[0]) set_opt(mysql, MYSQL_OPT_SSL_CIPHER, c.ssl_cipher, "Set MySQL ssl_cipher\n");
            }
        }
    }

    if (!reason) {
        const bool by_socket = c.db_socket[0] != '\0';
        if (mysql_real_connect(mysql, c.db_host, c.db_user, c.db_pass, c.db_name, by_socket ? 0 : c.db_port,
                               by_socket ? c.db_socket : nullptr, 0) == nullptr)
            reason = mysql_error(mysql);
    }
    if (!reason) return 0;

    bv::message(stderr, "Failed to connect to database: Error: %s\n", reason);
    mysql_close(mysql);
    if (ret != 0) return -1;
    cleanup_n_exit(1, nullptr);
}
