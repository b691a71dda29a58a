// The installation key record parser on any text. load_bvl reads the file
// and ends the process on a refusal, which would stop the fuzzer; its
// parsing step (bv::parse_key_record) is fuzzed on its own.
#include <cstring>
#include <string>
#include <string_view>

#include "common.h"
#include "internal/keyrecord.h"

using bvfuzz::check;

namespace {

// Every field terminated within its capacity and zero after the text.
bool sound(const char *f, std::size_t cap) {
    std::size_t n = strnlen(f, cap);
    if (n == cap) return false;
    for (std::size_t i = n; i < cap; ++i)
        if (f[i] != '\0') return false;
    return true;
}

// The value of the line "name value" in text, as the record's rules read it.
bool value_of(std::string_view text, std::string_view name, std::string &out) {
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == ' ') {
            out = std::string(line.substr(name.size() + 1));
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    auto *rec = new struct bvl;
    std::memset(rec, 0, sizeof *rec);
    std::string why = bv::parse_key_record(text, *rec);
    // the reason names lines and fields, never a value: no zero byte and no
    // more than a short line
    check(why.size() < 64 && why.find('\0') == std::string::npos, "refusal reason too long");
    if (why.empty()) {
        check(sound(rec->sslt, sizeof rec->sslt) && sound(rec->pslt, sizeof rec->pslt) &&
                  sound(rec->pbke, sizeof rec->pbke) && sound(rec->prke, sizeof rec->prke) &&
                  sound(rec->kp, sizeof rec->kp),
              "accepted record with a field not terminated or not zero-filled");
        check(rec->sslt[0] && rec->pslt[0] && rec->prke[0] && rec->kp[0], "accepted record with an empty field");
        struct {
            const char *name;
            const char *field;
        } fields[] = {{"sslt", rec->sslt}, {"pslt", rec->pslt}, {"pbke", rec->pbke}, {"prke", rec->prke},
                      {"kp", rec->kp}};
        for (auto &f : fields) {
            std::string v;
            if (value_of(text, f.name, v))
                check(v == f.field, "field differs from its line");
            else
                check(f.field[0] == '\0', "field filled without a line");
        }
    }
    std::memset(rec, 0, sizeof *rec);
    delete rec;
    return 0;
}
