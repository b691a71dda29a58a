// SSH public key files ("type base64 comment" on the first line) and whole
// buffer writes to SSH channels and descriptors.
#include <libintl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "brivane/base64.h"
#include "brivane/libbvl.h"
#include "internal/copy.h"
#include "internal/owners.h"
#include "internal/trace.h"

namespace {

// The decoder writes 3 bytes per group of 4 characters and a terminating
// zero; a field of kMaxField characters (682 groups and up to 3 ignored
// characters) needs 2047 bytes of the work area.
constexpr size_t kWorkArea = 2048;
constexpr size_t kMaxField = 2731;

// The first line of a key file, trimmed, with its Base64 field decoded.
struct KeyLine {
    bv::Malloced<char> line;
    size_t field_end = 0;  // bytes from the start of the line to the end of the field
    unsigned char blob[kWorkArea];
    uint32_t blob_len = 0;
};

// Reads and checks the first line of pubkeyfile; 0, or -1 with a message
// on standard error. The file is closed on every path.
int read_key_line(const char *pubkeyfile, KeyLine &key) {
    bv::trace("Loading public key file: %s\n", bv::show(pubkeyfile));
    bv::File file(std::fopen(pubkeyfile, "rb"));
    if (!file) {
        int err = errno;
        bv::message(stderr, "Unable to open public key file (%d): %s\n", err, std::strerror(err));
        return -1;
    }

    size_t len = 0;
    for (int c; (c = std::getc(file.get())) != EOF && c != '\r' && c != '\n';) ++len;
    std::rewind(file.get());

    if (len < 2) {
        bv::message(stderr, "Invalid data in public key file.\n");
        return -1;
    }
    bv::Malloced<char> line(static_cast<char *>(std::malloc(len)));
    if (!line) {
        bv::message(stderr, "Unable to allocate memory for public key data.\n");
        return -1;
    }
    if (std::fread(line.get(), 1, len, file.get()) < len) {
        bv::message(stderr, "Unable to read public key from file.\n");
        return -1;
    }
    file.reset();

    const char *s = line.get();
    while (len > 0 && bv::is_space(static_cast<unsigned char>(s[len - 1]))) --len;
    if (len == 0) {
        bv::message(stderr, "Missing public key data.\n");
        return -1;
    }
    const char *space = static_cast<const char *>(std::memchr(s, ' ', len));
    if (!space) {
        bv::message(stderr, "Invalid public key data.\n");
        return -1;
    }
    size_t start = static_cast<size_t>(space - s) + 1;
    const char *next = static_cast<const char *>(std::memchr(s + start, ' ', len - start));
    size_t end = next ? static_cast<size_t>(next - s) : len;
    size_t field_len = end - start;

    if (field_len > kMaxField) {
        bv::message(stderr, "Public key data too long.\n");
        return -1;
    }
    if (base64_decode(s + start, static_cast<uint32_t>(field_len), key.blob, &key.blob_len) != B64_OK) {
        bv::message(stderr, "Invalid key data, not base64 encoded.\n");
        return -1;
    }
    key.field_end = end;
    key.line = std::move(line);
    return 0;
}

}  // namespace

extern "C" {

int file_read_sshpublickey(unsigned char **pubkeydata, unsigned long *pubkeydata_len, const char *pubkeyfile) {
    bv::trace("FUNCTION file_read_sshpublickey(**pubkeydata, *pubkeydata_len, pubkeyfile): %s\n",
              bv::show(pubkeyfile));
    KeyLine key;
    if (read_key_line(pubkeyfile, key) != 0) return -1;
    key.line.reset();

    // at least one byte, so that an empty blob is not taken for a failure
    auto *blob = static_cast<unsigned char *>(std::malloc(key.blob_len > 0 ? key.blob_len : 1));
    if (!blob) {
        bv::message(stderr, "Unable to allocate memory for public key blob.\n");
        return -1;
    }
    std::memcpy(blob, key.blob, key.blob_len);
    *pubkeydata = blob;
    *pubkeydata_len = key.blob_len;
    return 0;
}

int file_read_sshpublickey_text(char *pubkeystr, int pubkeystr_size, const char *pubkeyfile) {
    bv::trace("FUNCTION file_read_sshpublickey_text(*pubkeystr, pubkeystr_size, pubkeyfile): %d, %s\n",
              pubkeystr_size, bv::show(pubkeyfile));
    KeyLine key;
    if (read_key_line(pubkeyfile, key) != 0) return -1;

    if (pubkeystr_size <= 0 || key.field_end > static_cast<size_t>(pubkeystr_size) - 1) {
        bv::message(stderr, "Not enough space.\n");
        return -1;
    }
    std::memcpy(pubkeystr, key.line.get(), key.field_end);
    pubkeystr[key.field_end] = '\0';
    return 0;
}

int ssh_channel_write(LIBSSH2_CHANNEL *channel, const char *buf_ptr, int i) {
    bv::trace("FUNCTION ssh_channel_write(*channel, *buf_ptr, i): %d\n", i);
    size_t total = i > 0 ? static_cast<size_t>(i) : 0;
    size_t done = 0;
    do {
        ssize_t rc = libssh2_channel_write_ex(channel, 0, buf_ptr + done, total - done);
        bv::trace("write(channel): %d\n", static_cast<int>(rc));
        if (rc == LIBSSH2_ERROR_EAGAIN) continue;
        if (rc < 0) {
            std::puts("\r");
            bv::message(stdout, "Network error. Cannot write to SSH session: (%d)", static_cast<int>(rc));
            std::puts("\r");
            bv::message(stderr, "Could not write to channel: (%d)\n", static_cast<int>(rc));
            return -1;
        }
        done += static_cast<size_t>(rc);
    } while (done < total);
    return 0;
}

int fd_write(int fd, const char *buf_ptr, int i) {
    bv::trace("FUNCTION fd_write(fd, *buf_ptr, i): %d, %d\n", fd, i);
    size_t total = i > 0 ? static_cast<size_t>(i) : 0;
    size_t done = 0;
    do {
        ssize_t rc = ::write(fd, buf_ptr + done, total - done);
        if (rc < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return -1;
        }
        done += static_cast<size_t>(rc);
    } while (done < total);
    return 0;
}

}  // extern "C"
