// The message catalogue.
#include "brivane/bvlang.h"

#include <libintl.h>

#include <clocale>
#include <cstdio>

#include "internal/paths.h"

// Sets every locale category from lang, then binds the message domain to the directory that
// bv::path_or_env gives for BRIVANE_LANG_DIR and LANG_DIR and makes that domain current; if
// setlocale refuses, it reports to stderr and binds nothing.
extern "C" void init_lang(const char *lang) {
    if (std::setlocale(LC_ALL, lang) == nullptr) {
        std::fprintf(stderr, "Could not initialize language: %s\n", lang ? lang : "(null)");
        return;
    }
    bindtextdomain(LANG_DOMAIN, bv::path_or_env("BRIVANE_LANG_DIR", LANG_DIR));
    textdomain(LANG_DOMAIN);
}
