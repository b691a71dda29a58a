// The configuration file: "key value" lines that say how to reach the
// gateway database.
//
// Lines end at a line feed (a carriage return stays part of the line);
// empty lines are skipped and a line whose first byte is '#' is a comment.
// The key is the first word after any leading blanks, the value everything
// after the one blank that ends the key. Only a blank separates: a tab does
// not. The database password is masked wherever the trace would show it.
#include <openssl/crypto.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "brivane/config.h"
#include "brivane/defines.h"
#include "brivane/libbvl.h"
#include "brivane/libgeneral.h"
#include "internal/confvalue.h"
#include "internal/copy.h"
#include "internal/owners.h"
#include "internal/paths.h"
#include "internal/trace.h"

namespace {

constexpr std::string_view kPassKey = "db_pass";
// How far after the first blank a line is searched for its value.
constexpr std::size_t kValueWindow = 127;

// The number at the start of text, as atoi reads it (leading white space
// and a sign allowed); out-of-range numbers are clamped instead of being
// undefined.
int leading_int(const char *text) {
    long n = std::strtol(text, nullptr, 10);
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return static_cast<int>(n);
}

// A line whose key is (or begins like) the password's shows only its key
// and the mask in the trace, whatever its format; so does a password line
// that has been commented out.
constexpr const char *kBeforeKey = " #";
bool is_pass_line(std::string_view line) {
    std::size_t k = line.find_first_not_of(kBeforeKey);
    return k != std::string_view::npos && line.substr(k).starts_with(kPassKey);
}

std::string shown_line(std::string_view line) {
    if (!is_pass_line(line)) return std::string(line);
    std::size_t k = line.find_first_not_of(kBeforeKey);
    return std::string(line.substr(0, k + kPassKey.size())) + " " + bv::kMask;
}

// The file content as the trace shows it.
std::string shown_content(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (;;) {
        std::size_t nl = text.find('\n');
        out += shown_line(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        out += '\n';
        text.remove_prefix(nl + 1);
    }
    return out;
}

void set_defaults(struct config &c) {
    OPENSSL_cleanse(&c, sizeof c);
    safe_strncpy(c.db_host, "localhost", sizeof c.db_host);
    c.ssl_verify = 'n';
    c.mysql_encrypt = 'n';
    c.db_port = 3306;
    c.cver = 1;
    c.cookie_expiration = 7200;
}

bool starts_yes(const char *value) { return std::strncmp(value, "yes", 3) == 0; }

void set_password(struct config &c, const char *value) {
    if (c.cver <= 1) {
        bv::secret_strncpy(c.db_pass, value, sizeof c.db_pass);
        return;
    }
    // Decrypted into a wiped working buffer; the field changes only when
    // the value decrypts and fits it.
    bv::SecretBuf<sizeof c.db_pass> work;
    if (bv::conf_decrypt_into(work.data(), sizeof c.db_pass, value) >= 0)
        bv::secret_strncpy(c.db_pass, work.data(), sizeof c.db_pass);
}

void apply(struct config &c, const char *key, const char *value) {
    std::string_view k = key;
    if (k == "cver") {
        c.cver = static_cast<unsigned int>(leading_int(value));
    } else if (k == "db_host") {
        safe_strncpy(c.db_host, value, sizeof c.db_host);
    } else if (k == "db_user") {
        safe_strncpy(c.db_user, value, sizeof c.db_user);
    } else if (k == kPassKey) {
        set_password(c, value);
    } else if (k == "db_name") {
        safe_strncpy(c.db_name, value, sizeof c.db_name);
    } else if (k == "db_prefix") {
        safe_strncpy(c.db_prefix, value, sizeof c.db_prefix);
    } else if (k == "mysql_ssl_key") {
        safe_strncpy(c.ssl_key, value, sizeof c.ssl_key);
    } else if (k == "mysql_ssl_cert") {
        safe_strncpy(c.ssl_cert, value, sizeof c.ssl_cert);
    } else if (k == "mysql_ssl_ca") {
        safe_strncpy(c.ssl_ca, value, sizeof c.ssl_ca);
    } else if (k == "mysql_ssl_capath") {
        safe_strncpy(c.ssl_capath, value, sizeof c.ssl_capath);
    } else if (k == "mysql_ssl_cipher") {
        safe_strncpy(c.ssl_cipher, value, sizeof c.ssl_cipher);
    } else if (k == "mysql_ssl_verify") {
        if (starts_yes(value)) c.ssl_verify = 'y';
    } else if (k == "mysql_encrypt") {
        if (starts_yes(value)) c.mysql_encrypt = 'y';
    } else if (k == "db_port") {
        if (std::strspn(value, "0123456789") == std::strlen(value))
            c.db_port = static_cast<unsigned int>(std::strtoul(value, nullptr, 10));
        else
            safe_strncpy(c.db_socket, value, sizeof c.db_socket);
    } else if (k == "cookie_expiration") {
        int n = leading_int(value);
        if (n > 0) c.cookie_expiration = static_cast<unsigned int>(n);
    }
}

// Splits one line in place into key and value (terminating both). False
// on a format error.
bool split_line(char *line, std::size_t len, char **key, char **value) {
    std::string_view l(line, len);
    std::size_t blank = l.find(' ');
    if (blank == std::string_view::npos) return false;
    std::string_view window = l.substr(blank, kValueWindow);
    bool has_text = false;
    for (unsigned char ch : window) has_text = has_text || !bv::is_space(ch);
    if (!has_text) return false;
    std::size_t ks = l.find_first_not_of(' ');
    std::size_t ke = l.find(' ', ks);
    if (ke == std::string_view::npos || ke + 1 >= len) return false;
    line[ke] = '\0';
    *key = line + ks;
    *value = line + ke + 1;
    return true;
}

}  // namespace

extern "C" int read_config(void) {
    bv::trace("FUNCTION read_config()\n");
    set_defaults(my_config);

    const char *path = bv::path_or_env("BRIVANE_CONF", BVL_CONF);
    bv::SecretBuf<CONF_FILE_MAX + 1> buf;
    int n = file_get_contents(path, buf.data(), CONF_FILE_MAX);
    if (n == -1) {
        bv::trace("read_config(): Could not read config file\n");
        return -1;
    }
    // The text ends at the first zero byte, as every text of the system.
    std::size_t len = strnlen(buf.data(), static_cast<std::size_t>(n));
    bv::trace("read_config(): %s\n", shown_content(std::string_view(buf.data(), len)).c_str());

    char *p = buf.data();
    char *end = p + len;
    while (p < end) {
        char *nl = static_cast<char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        char *line_end = nl ? nl : end;
        std::size_t line_len = static_cast<std::size_t>(line_end - p);
        *line_end = '\0';
        char *line = p;
        p = line_end + 1;
        if (line_len == 0) continue;

        bv::trace("Config line: %s\n", shown_line(std::string_view(line, line_len)).c_str());
        if (line[0] == '#') {
            bv::trace("Skipping comment\n");
            continue;
        }
        bv::trace("Check format\n");
        char *key = nullptr;
        char *value = nullptr;
        if (!split_line(line, line_len, &key, &value)) {
            bv::trace("Skipping format error\n");
            continue;
        }
        bool secret = std::string_view(key).starts_with(kPassKey);
        bv::trace("config[%s] => %s\n", key, secret ? bv::kMask : value);
        apply(my_config, key, value);
    }

    const struct config &c = my_config;
    bv::trace(
        "\nConfiguration:\ndb_host = %s\ndb_user = %s\ndb_pass = %s\ndb_name = %s\ndb_prefix = %s\n"
        "db_socket = %s\nssl_key = %s\nssl_cert = %s\nssl_ca = %s\nssl_capath = %s\nssl_cipher = %s\n"
        "ssl_verify = %c\nmysql_encrypt = %c\ndb_port = %u\ncver = %u\ncookie_expiration = %u\n\n",
        c.db_host, c.db_user, bv::kMask, c.db_name, c.db_prefix, c.db_socket, c.ssl_key, c.ssl_cert, c.ssl_ca,
        c.ssl_capath, c.ssl_cipher, c.ssl_verify, c.mysql_encrypt, c.db_port, c.cver, c.cookie_expiration);

    if (c.db_user[0] == '\0' || c.db_pass[0] == '\0' || c.db_name[0] == '\0') {
        std::fputs("Error loading db configuration.", stderr);
        return -2;
    }
    return 0;
}
