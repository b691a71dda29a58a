// A compiled message catalogue of the "brivane" domain for tests: msgfmt
// writes it from the given translations, localedef makes the de_DE.UTF-8
// locale it is selected with.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/process.h"

namespace bvtest {

class Catalogue {
public:
    // msgid -> msgstr, both as C text (escapes such as \n are written as is).
    explicit Catalogue(const std::vector<std::pair<std::string, std::string>> &translations);
    // Whether msgfmt and localedef worked.
    bool ok() const { return ok_; }
    const std::string &error() const { return error_; }
    // In a child process: selects the locale and binds the catalogue
    // through init_lang.
    void use() const;

private:
    TempDir dir_;
    bool ok_ = false;
    std::string error_;
};

}  // namespace bvtest
