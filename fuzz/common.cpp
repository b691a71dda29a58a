/*
 * Shared support for the fuzz targets, linked into each of them. It defines the process-wide
 * records the library reads, reports failed checks through the sanitizer, and gives in-memory
 * files a path so the library can open them. It redirects standard error into one reusable
 * in-memory trace file, and judges whether a secret can be searched for in that trace. It also
 * keeps a private temporary directory for copies of the test keys, and sets libFuzzer's flags
 * before the first run.
 */
#include "common.h"

#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "brivane/base64.h"
#include "internal/crypto_init.h"
#include "internal/keyrecord.h"

struct config my_config;
struct bvl my_bvl;
SETTINGS my_settings;
USER my_user;
volatile sig_atomic_t sigint_received = 'N';

#ifndef BVFUZZ_SOURCE_DIR
#error BVFUZZ_SOURCE_DIR must name the fuzz source directory
#endif

namespace bvfuzz {

void fail(const char *what) {
    // standard error may be /dev/null (-close_fd_mask=2): the summary goes
    // where the sanitizer reports go
    std::string line = std::string("fuzz check failed: ") + what;
    __sanitizer_report_error_summary(line.c_str());
    std::abort();
}

MemFile::MemFile(const char *name) {
    fd_ = memfd_create(name, 0);
    check(fd_ >= 0, "memfd_create");
    // The /proc/self/fd path stays valid only while fd_ is open, so a MemFile must outlive every
    // reader given path().
    path_ = "/proc/self/fd/" + std::to_string(fd_);
}

MemFile::~MemFile() {
    if (fd_ >= 0) ::close(fd_);
}

void MemFile::set(const void *data, std::size_t len) {
    // Truncating first matters when the new content is shorter: writing 10 bytes over a 100-byte
    // file would otherwise leave 90 stale bytes for the reader.
    check(::ftruncate(fd_, 0) == 0, "ftruncate");
    const char *p = static_cast<const char *>(data);
    std::size_t off = 0;
    while (off < len) {
        ssize_t n = ::pwrite(fd_, p + off, len - off, static_cast<off_t>(off));
        // A zero return would never advance off, so it is treated as a failure rather than looping
        // forever.
        check(n > 0, "pwrite");
        off += static_cast<std::size_t>(n);
    }
}

namespace {
int trace_fd() {
    // The static local creates the file once, and every StderrCatch reuses it, so catches must not
    // nest: a second one would empty the first's trace.
    static int fd = memfd_create("trace", 0);
    return fd;
}
}  // namespace

StderrCatch::StderrCatch() {
    int fd = trace_fd();
    // Rewinding matters as much as truncating: fd 2 will share this offset, and writes would
    // otherwise start past the old end, leaving a gap of zeros.
    check(fd >= 0 && ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0, "trace file");
    // Flushing first keeps text already buffered by stdio out of the trace.
    std::fflush(stderr);
    saved_ = ::dup(2);
    check(saved_ >= 0 && ::dup2(fd, 2) == 2, "dup2");
}

// Restores only when end() was not called, for example when an exception leaves the scope.
StderrCatch::~StderrCatch() {
    if (saved_ >= 0) {
        ::dup2(saved_, 2);
        ::close(saved_);
    }
}

std::string StderrCatch::end() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
    int fd = trace_fd();
    // The size comes from SEEK_END, and pread reads from offset 0, so the shared file offset does
    // not matter.
    off_t n = ::lseek(fd, 0, SEEK_END);
    std::string out(static_cast<std::size_t>(n), '\0');
    check(::pread(fd, out.data(), out.size(), 0) == n, "pread");
    if (std::getenv("BVFUZZ_TRACE")) std::fputs(out.c_str(), stderr);
    return out;
}

bool telling(std::string_view v, std::string_view input) {
    if (v.size() < 6) return false;
    bool letter = false, digit = false;
    for (unsigned char c : v) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            letter = true;
        else if (c >= '0' && c <= '9')
            digit = true;
        else
            return false;
    }
    std::size_t seen = 0;
    // Matches may overlap, since the search resumes one byte after each hit, and counting stops at
    // two. For example, "ab12ab" occurs twice in "ab12ab12ab", at offsets 0 and 4, so it is not
    // telling.
    for (std::size_t p = input.find(v); p != std::string_view::npos && seen < 2; p = input.find(v, p + 1)) ++seen;
    return letter && digit && seen <= 1;
}

namespace {
std::string g_temp;
void remove_temp() {
    std::error_code ec;
    if (!g_temp.empty()) std::filesystem::remove_all(g_temp, ec);
}
}  // namespace

const std::string &temp_dir() {
    if (g_temp.empty()) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "bvfuzz.XXXXXX").string();
        // mkdtemp creates the directory with mode 0700. It runs only on the first call, so atexit
        // is registered only once.
        check(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
        g_temp = tmpl;
        std::atexit(remove_temp);
    }
    return g_temp;
}

std::string write_private(const char *name, std::string_view content) {
    std::string path = temp_dir() + "/" + name;
    std::FILE *f = std::fopen(path.c_str(), "wb");
    check(f != nullptr, "cannot create a temporary file");
    // fopen's mode depends on the umask, so the mode is set explicitly after creating the file.
    check(::fchmod(fileno(f), 0600) == 0, "fchmod");
    check(std::fwrite(content.data(), 1, content.size(), f) == content.size(), "short write");
    check(std::fclose(f) == 0, "fclose");
    return path;
}

std::string testkey_dir() {
    const char *d = std::getenv("BVFUZZ_TESTKEYS");
    return d && *d ? d : BVFUZZ_SOURCE_DIR "/testkeys";
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::abort();
    }
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void load_test_key_record() {
    std::string text = read_file(testkey_dir() + "/keyrecord");
    // Zeroing first leaves every field the parser does not set at zero.
    std::memset(&my_bvl, 0, sizeof my_bvl);
    std::string why = bv::parse_key_record(text, my_bvl);
    if (!why.empty()) {
        std::fprintf(stderr, "test key record refused: %s\n", why.c_str());
        std::abort();
    }
}

const unsigned char *use_test_ck() {
    static unsigned char key[17];
    static bool done = false;
    if (!done) {
        std::string text = read_file(testkey_dir() + "/ck");
        std::string path = write_private("ck", text);
        check(::setenv("BRIVANE_CK_FILE", path.c_str(), 1) == 0, "setenv");
        // Only the first line is decoded, so a trailing newline or CRLF in the committed file is
        // dropped.
        std::size_t end = text.find_first_of("\r\n");
        text.resize(end == std::string::npos ? text.size() : end);
        uint32_t len = 0;
        check(base64_decode(text.c_str(), static_cast<uint32_t>(text.size()), key, &len) == B64_OK && len == 16,
              "the test ck is not the Base64 of 16 bytes");
        // done is set only after the key decodes to exactly 16 bytes, so later calls skip both the
        // file copy and the setenv.
        done = true;
    }
    return key;
}

}  // namespace bvfuzz

// The library's trace goes to standard error and would dominate the run
// time; unless BVFUZZ_TRACE is set, libFuzzer is asked to keep its own
// output and the sanitizer reports on a copy of standard error and to send
// the target's standard error to /dev/null (-close_fd_mask=2).
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    bv::crypto_init();
    const char *t = std::getenv("BVFUZZ_TRACE");
    if (t && *t) return 0;
    // Static, because libFuzzer keeps using the array that *argv points to after this function
    // returns.
    static std::vector<char *> args;
    static char quiet[] = "-close_fd_mask=2";
    args.assign(*argv, *argv + *argc);
    // flags go before the corpus directories; libFuzzer reads both anywhere
    args.insert(args.begin() + 1, quiet);
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size() - 1);
    *argv = args.data();
    return 0;
}
