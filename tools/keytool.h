// Shared pieces of bvkeytool's subcommands.
#pragma once

#include <cstdarg>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/bio.h>

namespace bv::keytool {

struct Command {
    const char *name;
    const char *help;
    int (*run)(std::vector<std::string_view> args);
};

// Subcommands defined in other files of the tool.
const std::vector<Command> &extra_commands();

[[noreturn]] void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// n printable random characters and a terminator into dst.
void random_printable(char *dst, std::size_t n);
// Base64 on one line.
std::string b64(const unsigned char *data, std::size_t len);
// Writes content to path with mode 0600; refuses an existing file unless force.
void write_private_file(const char *path, const std::string &content, bool force);
// Writes a new key of the configuration values (16 random bytes, Base64 on
// one line) to path with mode 0600.
void write_ck_file(const char *path, bool force);
// The PEM text that writer puts into a memory BIO.
std::string pem_of(const std::function<int(BIO *)> &writer);

}  // namespace bv::keytool
