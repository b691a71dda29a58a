// The installation key record.
//
// Stored as text lines "name value" in a file that only the gateway's
// programs may read (BVL_KEY_FILE, redirected by BRIVANE_KEY_FILE): the
// name, one blank and the rest of the line as the value. A line ends at a
// line feed; a carriage return before it is dropped. Empty lines and lines
// starting with '#' are skipped. The names are sslt, pslt, pbke, prke and
// kp; pbke and prke hold the Base64 of the PEM text on one line. sslt,
// pslt, prke and kp must be present. A value longer than its field, an
// unknown name or a repeated name is refused, never cut or guessed.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "brivane/config.h"
#include "brivane/libbvl.h"
#include "internal/keyrecord.h"
#include "internal/paths.h"
#include "internal/secretfile.h"
#include "internal/trace.h"

namespace {

struct Field {
    const char *name;
    char *dst;
    std::size_t cap;
    bool required;
    bool seen;
};

}  // namespace

namespace bv {

std::string parse_key_record(std::string_view text, struct bvl &rec) {
    Field fields[] = {
        {"sslt", rec.sslt, sizeof rec.sslt, true, false},
        {"pslt", rec.pslt, sizeof rec.pslt, true, false},
        {"pbke", rec.pbke, sizeof rec.pbke, false, false},
        {"prke", rec.prke, sizeof rec.prke, true, false},
        {"kp", rec.kp, sizeof rec.kp, true, false},
    };
    std::size_t lineno = 0;
    while (!text.empty()) {
        ++lineno;
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        std::size_t sp = line.find(' ');
        if (sp == std::string_view::npos)
            return "line " + std::to_string(lineno) + ": no value";
        std::string_view name = line.substr(0, sp);
        std::string_view value = line.substr(sp + 1);
        Field *f = nullptr;
        for (auto &cand : fields)
            if (name == cand.name) f = &cand;
        if (!f) return "line " + std::to_string(lineno) + ": unknown name";
        if (f->seen) return "line " + std::to_string(lineno) + ": " + f->name + " given twice";
        if (value.find('\0') != std::string_view::npos)
            return "line " + std::to_string(lineno) + ": " + f->name + " holds a zero byte";
        if (value.size() >= f->cap)
            return "line " + std::to_string(lineno) + ": " + f->name + " longer than its field";
        std::memcpy(f->dst, value.data(), value.size());
        f->seen = true;
    }
    for (auto &f : fields)
        if (f.required && !f.seen) return std::string(f.name) + " missing";
    for (auto &f : fields)
        if (f.required && f.dst[0] == '\0') return std::string(f.name) + " empty";
    return {};
}

}  // namespace bv

extern "C" void load_bvl(void) {
    bv::trace("FUNCTION load_bvl()\n");
    const char *path = bv::path_or_env("BRIVANE_KEY_FILE", BVL_KEY_FILE);
    // The largest valid record is well below this; anything larger is refused.
    constexpr std::size_t kLimit = 64 * 1024;
    std::string text;
    std::string why = bv::read_secret_file(path, text, kLimit);
    if (why.empty()) {
        OPENSSL_cleanse(&my_bvl, sizeof my_bvl);
        why = bv::parse_key_record(text, my_bvl);
    }
    bv::wipe(text);
    if (!why.empty()) {
        OPENSSL_cleanse(&my_bvl, sizeof my_bvl);
        std::fprintf(stderr, "Installation key record %s refused: %s\n", path, why.c_str());
        cleanup_n_exit(1, nullptr);
    }
    bv::trace("load_bvl(): key record loaded from %s\n", path);
}
