// file_read_sshpublickey and file_read_sshpublickey_text on any file
// content, the text form with any capacity (a heap buffer of exactly that
// size). Both must agree, and their results must be what the first line
// says.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "brivane/base64.h"
#include "common.h"

using bvfuzz::check;

// Feeds one input to both SSH public key readers and checks that they agree. The input gives a
// signed capacity and the file content, which is written to a shared in-memory file. When the blob
// reader fails, its outputs must stay untouched and the text reader must fail too. When it
// succeeds, the blob must equal the base64 decoding of the second field of the trimmed first line.
// The text reader must then succeed exactly when that line's "type base64" part and its terminator
// fit the capacity.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bvfuzz::MemFile file("id_key.pub");
    bvfuzz::Input in{data, size};
    // The signed cast keeps negative values, so cap lies in -4095..4095; for example 0xFFFF gives
    // -1.
    int cap = static_cast<int16_t>(in.u16()) % 4096;
    std::string_view content = in.rest();
    file.set(content.data(), content.size());

    unsigned char *blob = nullptr;
    unsigned long blob_len = 0;
    int rb = file_read_sshpublickey(&blob, &blob_len, file.path());
    // A zero or negative cap allocates an empty buffer, so any write by the text reader overruns
    // it.
    std::unique_ptr<char[]> text(new char[cap > 0 ? cap : 0]);
    int rt = file_read_sshpublickey_text(text.get(), cap, file.path());

    // the first line, trimmed, as the rules read it
    std::string_view line = content.substr(0, content.find_first_of("\r\n"));
    // The length is measured before trimming, so trailing blanks count toward the two characters.
    bool long_enough = line.size() >= 2;
    while (!line.empty() && std::strchr(" \t\n\v\f\r", line.back()) && line.back() != '\0') line.remove_suffix(1);
    if (rb != 0) {
        check(blob == nullptr && blob_len == 0, "outputs touched on failure");
        check(rt != 0, "text form read a key the blob form refused");
        return 0;
    }
    check(long_enough, "a line under two characters accepted");
    std::size_t sp = line.find(' ');
    check(sp != std::string_view::npos, "a line without a space accepted");
    std::size_t end = line.find(' ', sp + 1);
    if (end == std::string_view::npos) end = line.size();
    std::string field(line.substr(sp + 1, end - sp - 1));
    // This is the room base64_decode requires: 3 * (len / 4) bytes plus the terminator.
    std::vector<unsigned char> want(3 * (field.size() / 4) + 1);
    uint32_t wl = 0;
    check(base64_decode(field.c_str(), static_cast<uint32_t>(field.size()), want.data(), &wl) == B64_OK,
          "a field that does not decode accepted");
    check(blob_len == wl && std::memcmp(blob, want.data(), wl) == 0, "blob differs from the field");
    std::free(blob);
    // The "type base64" text needs end + 1 bytes; for example, end 10 needs a cap of at least 11.
    if (cap > 0 && end <= static_cast<std::size_t>(cap) - 1) {
        check(rt == 0, "a key text that fits refused");
        check(std::memcmp(text.get(), line.data(), end) == 0 && text[end] == '\0', "key text differs from the line");
    } else {
        check(rt == -1, "a key text over the capacity accepted");
    }
    return 0;
}
