// The parser of the installation key record, apart from load_bvl, which
// reads the file and ends the process on a refusal.
#pragma once

#include <string>
#include <string_view>

#include "brivane/libbvl.h"

namespace bv {

// Parses the text of a key record into rec, which the caller has zeroed.
// Returns an empty string, or the reason of the refusal (never a value);
// after a refusal rec may hold part of the text and must be wiped.
std::string parse_key_record(std::string_view text, struct bvl &rec);

}  // namespace bv
