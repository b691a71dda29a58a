// What every fuzz target shares: the process-wide records, a quiet trace,
// in-memory files with a path, and the fixed test key material.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "brivane/libbvl.h"

namespace bvfuzz {

// Stops the target at once, with a message, when a check fails; libFuzzer
// takes the abort as a finding and saves the input.
[[noreturn]] void fail(const char *what);
inline void check(bool ok, const char *what) {
    if (!ok) fail(what);
}

// A file whose content lives in memory (memfd), reachable by path, so that
// the library's readers open it like any other file.
class MemFile {
public:
    explicit MemFile(const char *name);
    ~MemFile();
    MemFile(const MemFile &) = delete;
    MemFile &operator=(const MemFile &) = delete;
    void set(const void *data, std::size_t len);
    const char *path() const { return path_.c_str(); }

private:
    int fd_ = -1;
    std::string path_;
};

// A private temporary directory (mode 0700), removed at exit.
const std::string &temp_dir();
// Writes a file of mode 0600 under temp_dir() and returns its path.
std::string write_private(const char *name, std::string_view content);

// The directory of the committed test keys (fuzz/testkeys).
std::string testkey_dir();
// Reads a whole file; ends the target when it cannot.
std::string read_file(const std::string &path);

// Loads the committed test key record into my_bvl.
void load_test_key_record();
// Points BRIVANE_CK_FILE at a private copy of the committed test key of
// the configuration values, and returns its 16 key bytes.
const unsigned char *use_test_ck();

// Catches what the library writes to standard error (the trace) while it
// lives, in an in-memory file; end() restores standard error and returns it.
class StderrCatch {
public:
    StderrCatch();
    ~StderrCatch();
    StderrCatch(const StderrCatch &) = delete;
    StderrCatch &operator=(const StderrCatch &) = delete;
    std::string end();

private:
    int saved_ = -1;
};

// Whether a secret can be looked for in the trace: letters and digits only
// (so no run of the trace's fixed text and numbers forms it), both kinds,
// at least 6, and given at most once in the input (so no other, public
// text shows it).
bool telling(std::string_view secret, std::string_view input);

// The thrown stand-in for a fatal exit in targets that reach one by design
// (see cipher_exit.cpp).
struct FatalExit : std::runtime_error {
    FatalExit() : std::runtime_error("fatal exit") {}
};

// Splits fuzz input: take n bytes (fewer when the input is shorter).
struct Input {
    const uint8_t *p;
    std::size_t n;
    uint8_t byte() {
        if (!n) return 0;
        --n;
        return *p++;
    }
    uint16_t u16() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
    std::string_view take(std::size_t k) {
        if (k > n) k = n;
        std::string_view v(reinterpret_cast<const char *>(p), k);
        p += k;
        n -= k;
        return v;
    }
    std::string_view rest() { return take(n); }
};

}  // namespace bvfuzz
