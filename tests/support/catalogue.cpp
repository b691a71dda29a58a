/*
 * Writes a PO file from the given translations, then compiles it with msgfmt and builds a
 * de_DE.UTF-8 locale with localedef, both under the catalogue's own temporary directory. The
 * constructor does all the work and records whether it worked; use() later points the environment
 * at the results and calls init_lang.
 */
#include "support/catalogue.h"

#include <cstdlib>

#include "brivane/bvlang.h"

namespace bvtest {

namespace {

// A C text as a PO string: backslashes, quotes and line ends escaped.
std::string po_string(const std::string &s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '"' || c == '\\')
            out += std::string("\\") + c;
        else
            out += c;
    }
    return out + "\"";
}

}  // namespace

Catalogue::Catalogue(const std::vector<std::pair<std::string, std::string>> &translations) {
    // The header entry declares UTF-8, so msgfmt -c accepts non-ASCII msgstr text.
    std::string po = "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n";
    for (const auto &[id, str] : translations) {
        // A msgid containing '%' is flagged c-format, so msgfmt -c rejects a translation whose
        // format directives differ from the msgid's.
        bool c_format = id.find('%') != std::string::npos;
        po += std::string(c_format ? "#, c-format\n" : "") + "msgid " + po_string(id) + "\nmsgstr " + po_string(str) +
              "\n\n";
    }
    write_file(dir_.file("de.po"), po);
    // $0 is the catalogue's directory
    Result r = run_cmd({"/bin/sh", "-c",
                        "cd \"$0\" && mkdir -p lang/de_DE/LC_MESSAGES loc && "
                        "msgfmt -c -o lang/de_DE/LC_MESSAGES/brivane.mo de.po && "
                        "{ localedef -i de_DE -f UTF-8 loc/de_DE.UTF-8 2>/dev/null; test -d loc/de_DE.UTF-8; }",
                        dir_.path()});
    // The group's status is that of test -d, so a localedef warning or error counts only when the
    // locale directory was not made.
    ok_ = r.status == 0;
    if (!ok_) error_ = "msgfmt or localedef failed: " + r.err;
}

// Both variables are set before init_lang so that it sees the locale and the catalogue directories
// made by the constructor.
void Catalogue::use() const {
    ::setenv("LOCPATH", dir_.file("loc").c_str(), 1);
    ::setenv("BRIVANE_LANG_DIR", dir_.file("lang").c_str(), 1);
    init_lang("de_DE.UTF-8");
}

}  // namespace bvtest
