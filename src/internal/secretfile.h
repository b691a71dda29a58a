// Reading files that hold secrets (the installation key record, the key of
// the configuration values): the file must belong to root or to the
// effective user and grant nothing to others and no write to its group.
#pragma once

#include <string>

namespace bv {

// Reads the whole file at path into out (at most limit bytes). Returns an
// empty string on success, otherwise the reason of the refusal (never any
// content of the file). out is wiped on failure.
std::string read_secret_file(const char *path, std::string &out, std::size_t limit);

// Wipes a string's bytes before it is cleared.
void wipe(std::string &s);

}  // namespace bv
