// SSH public key files (keys made by ssh-keygen), whole-buffer writes to a
// real sshd channel and to descriptors.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "brivane/libbvl.h"
#include "support/catalogue.h"
#include "support/netsandbox.h"
#include "support/process.h"
#include "support/sshd.h"

namespace {

using bvtest::TempDir;

using bvtest::in_order;

// Deterministic filler: the same n and seed give the same bytes on every run, each byte being the
// low eight bits of one mt19937 output, so a failing comparison can be repeated exactly.
std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto &c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

// Both readers' results for one file, with what they wrote to stderr and
// whether every descriptor they opened was closed again.
struct Read {
    // Result of file_read_sshpublickey; blob holds the decoded key only when it is 0.
    int rc = 0;
    std::string blob;
    // True when the binary reader left both out-parameters at read_both's preset values; the
    // failure tests require this.
    bool blob_untouched = true;
    std::string err;
    // Result of file_read_sshpublickey_text; text is filled only when it is 0.
    int text_rc = 0;
    std::string text;
    std::string text_err;
    // Open descriptor counts taken before the first read and after the second; equal counts mean
    // neither reader left one open.
    int fds_before = 0, fds_after = 0;
};

// Runs the binary reader and then the text reader on the same file, capturing each one's stderr
// separately; text_size is passed through unchanged, so tests can hand it 0 or a negative value.
Read read_both(const std::string &path, int text_size = 8192) {
    Read r;
    r.fds_before = bvtest::open_fds();
    // The out-parameters start at a local sentinel address and the odd length 12345, so any write
    // to them by a failing call shows up in blob_untouched.
    unsigned char sentinel = 0;
    unsigned char *data = &sentinel;
    unsigned long len = 12345;
    testing::internal::CaptureStderr();
    r.rc = file_read_sshpublickey(&data, &len, path.c_str());
    r.err = testing::internal::GetCapturedStderr();
    // On success the blob is copied out and released with std::free, which assumes the reader
    // returns memory from the C allocator.
    if (r.rc == 0) {
        r.blob.assign(reinterpret_cast<char *>(data), len);
        std::free(data);
    }
    r.blob_untouched = data == &sentinel && len == 12345;

    // At least one byte is allocated so buf.data() is a real pointer even for size 0 or -1; the
    // '#' fill makes bytes the reader did not write stand out.
    std::vector<char> buf(text_size > 0 ? static_cast<size_t>(text_size) : 1, '#');
    testing::internal::CaptureStderr();
    r.text_rc = file_read_sshpublickey_text(buf.data(), text_size, path.c_str());
    r.text_err = testing::internal::GetCapturedStderr();
    if (r.text_rc == 0) r.text = buf.data();
    r.fds_after = bvtest::open_fds();
    return r;
}

// Decodes Base64 with the openssl command line, an independent decoder.
std::string openssl_decode(const std::string &b64) {
    // The text goes into a file and openssl decodes it in one piece (-A: no line breaks expected);
    // the TempDir and its file go away on return.
    TempDir d;
    bvtest::write_file(d.file("in"), b64);
    return bvtest::sh("openssl base64 -d -A -in " + d.file("in"));
}

// The key type at the start of an SSH wire-format key blob.
std::string blob_type(const std::string &blob) {
    // Reads the big-endian 32-bit length prefix, then that many bytes: a prefix of 11 followed by
    // the 11 bytes ssh-ed25519 gives ssh-ed25519. Blobs under 4 bytes and prefixes larger than
    // what follows give an empty string instead of reading past the end.
    if (blob.size() < 4) return {};
    uint32_t n = (static_cast<uint32_t>(static_cast<unsigned char>(blob[0])) << 24) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(blob[1])) << 16) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(blob[2])) << 8) |
                 static_cast<uint32_t>(static_cast<unsigned char>(blob[3]));
    if (n > blob.size() - 4) return {};
    return blob.substr(4, n);
}

// One key made by ssh-keygen in SetUpTestSuite, split into the fields the readers must reproduce.
struct GeneratedKey {
    std::string type;  // the first field of the .pub file
    std::string b64;   // the second
    std::string line;  // the .pub file as ssh-keygen wrote it
};

class PublicKeyFiles : public testing::Test {
protected:
    // Generates the keys once for the whole suite, in the order rsa 3072, ed25519, ecdsa 521,
    // ecdsa 256, so (*keys_)[0] is the RSA key and (*keys_)[1] the ed25519 key used by later
    // tests. The comment contains blanks, -N with an empty value gives no passphrase, and -b is
    // added only where a size string is non-empty, which leaves ed25519 without one.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        keys_ = new std::vector<GeneratedKey>;
        const char *kinds[][2] = {{"rsa", "3072"}, {"ed25519", ""}, {"ecdsa", "521"}, {"ecdsa", "256"}};
        for (auto &k : kinds) {
            std::string path = dir_->file(std::string("id_") + k[0] + k[1]);
            std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", k[0], "-N", "",
                                             "-C", "ops team@gw one", "-f", path};
            if (*k[1]) {
                argv.push_back("-b");
                argv.push_back(k[1]);
            }
            auto r = bvtest::run_cmd(argv);
            // An ASSERT in a static void function only returns from SetUpTestSuite; keys_ then
            // holds fewer than four entries, which KeysFromSshKeygenInEveryLayout checks first.
            ASSERT_EQ(r.status, 0) << r.err;
            GeneratedKey g;
            g.line = bvtest::read_file(path + ".pub");
            // The type ends at the first blank and the Base64 field at the second; the comment,
            // which has blanks of its own, stays only in line.
            size_t sp1 = g.line.find(' '), sp2 = g.line.find(' ', sp1 + 1);
            g.type = g.line.substr(0, sp1);
            g.b64 = g.line.substr(sp1 + 1, sp2 - sp1 - 1);
            keys_->push_back(g);
        }
    }
    static void TearDownTestSuite() {
        delete keys_;
        delete dir_;
    }
    // Every test writes into the one suite directory, so reusing a name overwrites the previous
    // case's file.
    std::string put(const std::string &name, const std::string &content) {
        std::string p = dir_->file(name);
        bvtest::write_file(p, content);
        return p;
    }
    static TempDir *dir_;
    static std::vector<GeneratedKey> *keys_;
};

TempDir *PublicKeyFiles::dir_ = nullptr;
std::vector<GeneratedKey> *PublicKeyFiles::keys_ = nullptr;

TEST_F(PublicKeyFiles, KeysFromSshKeygenInEveryLayout) {
    ASSERT_EQ(keys_->size(), 4u);
    for (const auto &k : *keys_) {
        SCOPED_TRACE(k.type);
        // Pins what ssh-keygen wrote, so the layouts below are built from known parts.
        ASSERT_EQ(k.line, k.type + " " + k.b64 + " ops team@gw one\n");  // what ssh-keygen wrote
        // openssl's decoding is the reference blob that the binary reader must match byte for
        // byte.
        std::string decoded = openssl_decode(k.b64);
        ASSERT_FALSE(decoded.empty());
        ASSERT_EQ(blob_type(decoded), k.type);
        std::string key = k.type + " " + k.b64;
        // Each layout puts a different ending after type and Base64 field; the readers must give
        // the same blob, and the text reader exactly type, one blank and field, without comment or
        // line end.
        const std::string layouts[] = {
            k.line,                                          // comment with blanks, line feed
            key,                                             // no comment, no line end
            key + "  \t ",                                   // trailing blanks
            key + " \r\n",                                   // CR LF
            key + " ops team@gw one\r\nsecond line\n",       // CR LF, later lines
            key + " comment\rssh-rsa AAAA other\n",          // a lone CR ends the line
            key + " trailing \t\v\f",                        // a comment with white space after it
        };
        for (const auto &content : layouts) {
            // The trace shows the bytes after the key in hex, so a failing layout is identifiable
            // even when it is white space only.
            SCOPED_TRACE(bvtest::hex(content.substr(key.size())));
            std::string path = put("layout.pub", content);
            Read r = read_both(path);
            EXPECT_EQ(r.rc, 0) << r.err;
            EXPECT_EQ(r.blob, decoded);
            EXPECT_EQ(r.text_rc, 0) << r.text_err;
            EXPECT_EQ(r.text, key);
            EXPECT_EQ(r.fds_after, r.fds_before);
            // Both readers print an entry line naming their parameters, the text one also the
            // buffer size 8192, then the file they load, and nothing more on success.
            EXPECT_EQ(r.err, "FUNCTION file_read_sshpublickey(**pubkeydata, *pubkeydata_len, pubkeyfile): " + path +
                                 "\nLoading public key file: " + path + "\n");
            EXPECT_EQ(r.text_err,
                      "FUNCTION file_read_sshpublickey_text(*pubkeystr, pubkeystr_size, pubkeyfile): 8192, " + path +
                          "\nLoading public key file: " + path + "\n");
        }
    }
}

TEST_F(PublicKeyFiles, FailuresOfBothReaders) {
    // The ed25519 key, so cases that contain a valid key test where it sits, not whether it
    // parses.
    const std::string key = (*keys_)[1].type + " " + (*keys_)[1].b64;
    // An empty first line fails even when a valid key follows, a line of white space only counts
    // as missing data, and two blanks after the type make an empty field, which counts as not
    // Base64. A field of 2732 characters is already too long; the limit is traced in
    // LongestFieldThatFitsTheWorkArea.
    struct Case {
        const char *name;
        std::string content;
        std::string message;
    } cases[] = {
        {"empty file", "", "Invalid data in public key file.\n"},
        {"one character", "x\n", "Invalid data in public key file.\n"},
        {"first line empty", "\n" + key + "\n", "Invalid data in public key file.\n"},
        {"first line CR only", "\r\n" + key + "\n", "Invalid data in public key file.\n"},
        {"only blanks", "     \n", "Missing public key data.\n"},
        {"only white space", " \t\v\f \r\n", "Missing public key data.\n"},
        {"only the type", "ssh-ed25519\n", "Invalid public key data.\n"},
        {"type and blanks", "ssh-ed25519   \n", "Invalid public key data.\n"},
        {"not base64", "ssh-ed25519 AAAA*AAA comment\n", "Invalid key data, not base64 encoded.\n"},
        {"non-ASCII byte", "ssh-ed25519 AAAA\xc3\xa9" "AA\n", "Invalid key data, not base64 encoded.\n"},
        {"empty field", "ssh-ed25519  " + (*keys_)[1].b64 + "\n", "Invalid key data, not base64 encoded.\n"},
        {"tab inside the field", "ssh-ed25519 AAAA\tBBBB\n", "Invalid key data, not base64 encoded.\n"},
        {"field too long", "ssh-rsa " + std::string(2732, 'A') + " c\n", "Public key data too long.\n"},
        {"field far too long", "ssh-rsa " + std::string(100000, 'A'), "Public key data too long.\n"},
    };
    // For every case both readers must return -1 with the same message after the Loading line, the
    // binary reader's out-parameters must stay as they were, and no descriptor may stay open.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = put("bad.pub", c.content);
        std::string head = "Loading public key file: " + path + "\n";
        Read r = read_both(path);
        const std::string &expect_msg = c.message;
        EXPECT_EQ(r.rc, -1);
        EXPECT_TRUE(r.blob_untouched);
        EXPECT_EQ(r.text_rc, -1);
        // Only the text after the Loading line is compared, since what comes before is the entry
        // trace.
        EXPECT_EQ(r.err.substr(r.err.find(head) + head.size()), expect_msg) << r.err;
        EXPECT_EQ(r.text_err.substr(r.text_err.find(head) + head.size()), expect_msg) << r.text_err;
        EXPECT_EQ(r.fds_after, r.fds_before);
    }
}

TEST_F(PublicKeyFiles, MissingFile) {
    std::string path = dir_->file("no-such.pub");
    Read r = read_both(path);
    EXPECT_EQ(r.rc, -1);
    EXPECT_TRUE(r.blob_untouched);
    EXPECT_EQ(r.text_rc, -1);
    // 2 and its strerror text are the errno of the failed open; only the end of stderr is
    // compared.
    std::string msg = "Unable to open public key file (2): No such file or directory\n";
    EXPECT_EQ(r.err.substr(r.err.size() - msg.size()), msg) << r.err;
    EXPECT_EQ(r.text_err.substr(r.text_err.size() - msg.size()), msg) << r.text_err;
}

// A pipe lets the line be measured but never read a second time.
TEST_F(PublicKeyFiles, ShortReadOfTheLine) {
    std::string fifo = dir_->file("key.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for writing blocks until the reader under test opens it, so the thread lets
    // both sides meet; join comes after the call.
    std::thread writer([&] {
        int fd = ::open(fifo.c_str(), O_WRONLY);
        std::string line = (*keys_)[1].line;
        EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        ::close(fd);
    });
    int before = bvtest::open_fds();
    unsigned char *data = nullptr;
    unsigned long len = 0;
    testing::internal::CaptureStderr();
    int rc = file_read_sshpublickey(&data, &len, fifo.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    writer.join();
    // The reader must fail, say it could not read, leave data null and still close the FIFO.
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(data, nullptr);
    EXPECT_NE(err.find("Unable to read public key from file.\n"), std::string::npos) << err;
    EXPECT_EQ(bvtest::open_fds(), before);
}

TEST_F(PublicKeyFiles, LongestFieldThatFitsTheWorkArea) {
    struct Case {
        size_t length;
        int rc;
        size_t blob;
    } cases[] = {
        {2728, 0, 2046}, {2729, 0, 2046}, {2731, 0, 2046}, {2732, -1, 0}, {2733, -1, 0}, {4096, -1, 0},
    };
    // A field of L characters holds L/4 whole groups of four characters, each giving 3 bytes;
    // leftover characters make no group. 2728 gives 682 groups and 2046 bytes, and 2729 to 2731
    // only add 1 to 3 leftover characters, so they give the same 2046 bytes; from 2732 on the
    // field is refused as too long.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        // all '/' (value 63): every decoded byte is 0xff
        std::string field(c.length, '/');
        Read r = read_both(put("long.pub", "ssh-rsa " + field + " comment\n"));
        EXPECT_EQ(r.rc, c.rc) << r.err;
        EXPECT_EQ(r.text_rc, c.rc) << r.text_err;
        if (c.rc == 0) {
            EXPECT_EQ(r.blob, std::string(c.blob, '\xff'));
            // The text reader drops the comment but keeps the full field.
            EXPECT_EQ(r.text, "ssh-rsa " + field);
        } else {
            EXPECT_NE(r.err.find("Public key data too long.\n"), std::string::npos);
        }
    }
}

TEST_F(PublicKeyFiles, ShortFieldsDecodeAsTheDecoderSays) {
    // fewer than four characters make no group: an empty blob
    Read r = read_both(put("short.pub", "ssh-rsa AAA\n"));
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.blob, "");
    EXPECT_EQ(r.text, "ssh-rsa AAA");
    // The type field is not checked against known key types: x is accepted, and the four
    // characters QUJD form one group that the test expects to decode to ABC.
    r = read_both(put("short.pub", "x QUJD\n"));
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.blob, "ABC");
    EXPECT_EQ(r.text, "x QUJD");
}

TEST_F(PublicKeyFiles, TextVariantNeedsRoomForTheKeyAndTerminator) {
    const auto &k = (*keys_)[0];
    std::string key = k.type + " " + k.b64;
    std::string path = put("size.pub", k.line);
    // The text reader needs n bytes for type, blank and field plus one for the terminator, so n+1
    // is the smallest size that succeeds; n, smaller, zero and negative sizes all fail with Not
    // enough space.
    int n = static_cast<int>(key.size());
    struct Case {
        int size;
        int rc;
    } cases[] = {{n + 1, 0}, {n + 100, 0}, {n, -1}, {n - 1, -1}, {1, -1}, {0, -1}, {-1, -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        Read r = read_both(path, c.size);
        EXPECT_EQ(r.text_rc, c.rc) << r.text_err;
        if (c.rc == 0) {
            EXPECT_EQ(r.text, key);
        } else {
            std::string msg = "Not enough space.\n";
            ASSERT_GE(r.text_err.size(), msg.size());
            EXPECT_EQ(r.text_err.substr(r.text_err.size() - msg.size()), msg);
        }
        // The entry line echoes the size as given, including 0 and -1.
        EXPECT_NE(r.text_err.find("pubkeystr_size, pubkeyfile): " + std::to_string(c.size) + ", "), std::string::npos);
        EXPECT_EQ(r.fds_after, r.fds_before);
    }
}

TEST_F(PublicKeyFiles, MessagesComeFromTheCatalogue) {
    // Maps four English messages to German ones; cat.use() is called only inside the run_child
    // callback, and the readers must print the translations there.
    bvtest::Catalogue cat({{"Invalid public key data.\n", "Ungültige Schlüsseldaten.\n"},
                           {"Public key data too long.\n", "Schlüsseldaten zu lang.\n"},
                           {"Unable to open public key file (%d): %s\n", "Schlüsseldatei nicht lesbar (%d): %s\n"},
                           {"Not enough space.\n", "Zu wenig Platz.\n"}});
    ASSERT_TRUE(cat.ok()) << cat.error();
    std::string type_only = put("type-only.pub", "ssh-ed25519\n");
    std::string too_long = put("too-long.pub", "ssh-rsa " + std::string(3000, 'A') + "\n");
    std::string fits = put("fits.pub", (*keys_)[1].line);
    // The four calls fail in turn: type only, field too long, missing file, and a valid key that
    // does not fit 8 bytes; no call succeeds, so blob never needs freeing.
    auto r = bvtest::run_child([&] {
        cat.use();
        unsigned char *blob = nullptr;
        unsigned long len = 0;
        char text[8];
        file_read_sshpublickey(&blob, &len, type_only.c_str());
        file_read_sshpublickey_text(text, sizeof text, too_long.c_str());
        file_read_sshpublickey(&blob, &len, dir_->file("absent.pub").c_str());
        file_read_sshpublickey_text(text, sizeof text, fits.c_str());
    });
    // The entry trace stays untranslated, while the messages must appear translated and in call
    // order, with errno 2 filled into the format.
    EXPECT_TRUE(in_order(r.err, {"FUNCTION file_read_sshpublickey(**pubkeydata, *pubkeydata_len, pubkeyfile): ",
                                 "Ungültige Schlüsseldaten.\n", "Schlüsseldaten zu lang.\n",
                                 "Schlüsseldatei nicht lesbar (2): ", "Zu wenig Platz.\n"}));
    // No English text may remain for a message that has a translation.
    EXPECT_EQ(r.err.find("Invalid public key data"), std::string::npos) << r.err;
}

// ------------------------------------------------------------- ssh_channel_write

class SshChannel : public testing::Test {
protected:
    // One sshd for the whole suite; it is created even when it cannot run, and SetUp then skips
    // each test with the server's error.
    static void SetUpTestSuite() { server_ = new bvtest::Sshd; }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (!server_->ok()) GTEST_SKIP() << "no sshd: " << server_->error();
    }
    static bvtest::Sshd *server_;
};
bvtest::Sshd *SshChannel::server_ = nullptr;

// The written trace values, summed: what the channel took.
long long sum_written(const std::string &trace, int *calls, int *would_block) {
    // Scans every trace line of a channel write: each counts as a call, LIBSSH2_ERROR_EAGAIN also
    // as would-block, positive values add to the sum, and zero or other errors add nothing. For
    // the values 32768, EAGAIN and 16384 it gives 3 calls, 1 would-block and 49152.
    long long sum = 0;
    *calls = *would_block = 0;
    const std::string tag = "write(channel): ";
    for (size_t p = trace.find(tag); p != std::string::npos; p = trace.find(tag, p + 1)) {
        long v = std::strtol(trace.c_str() + p + tag.size(), nullptr, 10);
        ++*calls;
        if (v == LIBSSH2_ERROR_EAGAIN) ++*would_block;
        else if (v > 0) sum += v;
    }
    return sum;
}

TEST_F(SshChannel, MegabytesArriveWhole) {
    // The same transfer runs once with a blocking and once with a non-blocking session; each opens
    // its own session and remote cat into a file.
    for (int blocking : {1, 0}) {
        SCOPED_TRACE(blocking ? "blocking session" : "non-blocking session");
        bvtest::SshSession s(*server_);
        ASSERT_TRUE(s.ok()) << s.error() << "\n" << server_->log();
        std::string out = server_->dir().file("received.bin");
        ::unlink(out.c_str());
        LIBSSH2_CHANNEL *ch = s.exec("cat > " + out);
        ASSERT_NE(ch, nullptr) << s.error();
        // 5 MiB plus 17 and 6 MiB plus 3 bytes, seeded differently, so the two runs send different
        // data of no round size.
        std::string data = random_bytes(blocking ? 5 * 1024 * 1024 + 17 : 6 * 1024 * 1024 + 3, 7u + blocking);
        // The mode is changed just before the write, so only ssh_channel_write runs in it.
        libssh2_session_set_blocking(s.session(), blocking);
        testing::internal::CaptureStderr();
        int rc = ssh_channel_write(ch, data.data(), static_cast<int>(data.size()));
        std::string trace = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, 0);
        std::string head = "FUNCTION ssh_channel_write(*channel, *buf_ptr, i): " + std::to_string(data.size()) + "\n";
        // The trace must begin with the entry line holding the full length.
        EXPECT_EQ(trace.rfind(head, 0), 0u);
        int calls = 0, would_block = 0;
        // The bytes reported by the per-call trace lines must add up to the whole buffer.
        EXPECT_EQ(sum_written(trace, &calls, &would_block), static_cast<long long>(data.size()));
        EXPECT_GT(calls, 1);  // the channel window takes it in parts
        // Call and would-block counts are kept as test properties for inspection, checked only as
        // below.
        RecordProperty(blocking ? "blocking_calls" : "nonblocking_calls", calls);
        RecordProperty(blocking ? "blocking_would_block" : "nonblocking_would_block", would_block);
        if (blocking) {
            EXPECT_EQ(would_block, 0);
        } else {
            EXPECT_GT(would_block, 0);  // 6 MB is more than the channel window
        }
        // The file is read only after finish returns 0.
        EXPECT_EQ(s.finish(ch), 0);
        std::string got = bvtest::read_file(out);
        EXPECT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data) << "content differs";
    }
}

TEST_F(SshChannel, ChannelThatRefusesData) {
    bvtest::SshSession s(*server_);
    ASSERT_TRUE(s.ok()) << s.error();
    LIBSSH2_CHANNEL *ch = s.exec("cat > /dev/null");
    ASSERT_NE(ch, nullptr);
    // After EOF is sent libssh2 refuses further data with LIBSSH2_ERROR_CHANNEL_EOF_SENT.
    ASSERT_EQ(libssh2_channel_send_eof(ch), 0);  // no data may follow
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int rc = ssh_channel_write(ch, "data", 4);
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, -1);
    std::string code = std::to_string(LIBSSH2_ERROR_CHANNEL_EOF_SENT);
    // The user sees the error on stdout with CR LF line ends; stderr gets the entry line, exactly
    // one write trace carrying the code, and the error, so this error ends the loop after one call
    // with -1.
    EXPECT_EQ(out, "\r\nNetwork error. Cannot write to SSH session: (" + code + ")\r\n");
    EXPECT_EQ(err, "FUNCTION ssh_channel_write(*channel, *buf_ptr, i): 4\nwrite(channel): " + code +
                       "\nCould not write to channel: (" + code + ")\n");
    EXPECT_EQ(s.finish(ch), 0);
}

// ------------------------------------------------------------- fd_write

TEST(FdWrite, SlowReaderGetsEveryByte) {
    // Runs with a blocking and a non-blocking write end; in the second, a full pipe must neither
    // lose bytes nor fail the write.
    for (bool nonblocking : {false, true}) {
        SCOPED_TRACE(nonblocking ? "non-blocking writer" : "blocking writer");
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        if (nonblocking) ::fcntl(p[1], F_SETFL, ::fcntl(p[1], F_GETFL) | O_NONBLOCK);
        std::string data = random_bytes(3 * 1024 * 1024 + 5, 11);
        std::string got;
        std::thread reader([&] {
            char buf[4096];
            int reads = 0;
            for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) {
                got.append(buf, static_cast<size_t>(n));
                // Pausing 2 ms after every 64 reads of up to 4 KiB keeps the reader slower than
                // the writer, so the pipe fills and the writer has to wait or retry.
                if (++reads % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        testing::internal::CaptureStderr();
        int rc = fd_write(p[1], data.data(), static_cast<int>(data.size()));
        std::string trace = testing::internal::GetCapturedStderr();
        ::close(p[1]);
        reader.join();
        ::close(p[0]);
        EXPECT_EQ(rc, 0);
        // Success leaves only the entry line with descriptor and length on stderr.
        EXPECT_EQ(trace, "FUNCTION fd_write(fd, *buf_ptr, i): " + std::to_string(p[1]) + ", " +
                             std::to_string(data.size()) + "\n");
        EXPECT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data);
    }
}

// Counted from the signal handler; an atomic int keeps its updates and the test's load consistent.
std::atomic<int> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1); }

TEST(FdWrite, WriteInterruptedBySignalIsRepeated) {
    struct sigaction sa, old;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = count_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked write fails with EINTR
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // Fill the pipe, so that the write blocks before it has written a byte.
    ::fcntl(p[1], F_SETFL, O_NONBLOCK);
    std::string filler(65536, 'f');
    size_t filled = 0;
    // Writes until the non-blocking pipe is full; filled is how many filler bytes the helper reads
    // before the data.
    for (ssize_t n; (n = ::write(p[1], filler.data(), filler.size())) > 0;) filled += static_cast<size_t>(n);
    ::fcntl(p[1], F_SETFL, 0);

    std::string data = random_bytes(512 * 1024, 3);
    g_signals = 0;
    // pthread_kill sends each signal to the main thread, the one blocked in fd_write, rather than
    // to any thread of the process.
    pthread_t main_thread = pthread_self();
    std::string got;
    std::thread helper([&] {
        // Three signals 100 ms apart, then another pause before draining; draining ends at EOF,
        // after the main thread closes the write end.
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            pthread_kill(main_thread, SIGUSR1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        char buf[8192];
        for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    });
    testing::internal::CaptureStderr();
    int rc = fd_write(p[1], data.data(), static_cast<int>(data.size()));
    testing::internal::GetCapturedStderr();
    // Taken before close and join; the pipe is drained only after the third signal, so all three
    // handler calls happened while fd_write was still blocked.
    int seen = g_signals.load();
    ::close(p[1]);
    helper.join();
    ::close(p[0]);
    ::sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(seen, 3);  // all three arrived while the write was blocked
    // The helper receives the filler first, then every byte of data in order, so no interrupted
    // write lost or repeated a part.
    ASSERT_EQ(got.size(), filled + data.size());
    EXPECT_TRUE(got.substr(filled) == data);
}

TEST(FdWrite, ZeroBytesAndErrors) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    testing::internal::CaptureStderr();
    // Zero bytes succeed at once.
    EXPECT_EQ(fd_write(p[1], "", 0), 0);
    ::close(p[0]);
    // SIGPIPE is ignored so the write to a pipe without reader fails with EPIPE instead of ending
    // the process; the old handler is restored afterwards.
    void (*prev)(int) = ::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(fd_write(p[1], "abc", 3), -1);  // EPIPE: no reader
    ::signal(SIGPIPE, prev);
    ::close(p[1]);
    // The descriptor is closed, so this call fails with EBADF.
    EXPECT_EQ(fd_write(p[1], "abc", 3), -1);  // EBADF
    std::string err = testing::internal::GetCapturedStderr();
    // fd_write reports these failures only through -1: stderr holds the three entry lines and no
    // message.
    std::string fd = std::to_string(p[1]);
    // no message, only the entry lines
    EXPECT_EQ(err, "FUNCTION fd_write(fd, *buf_ptr, i): " + fd + ", 0\nFUNCTION fd_write(fd, *buf_ptr, i): " + fd +
                       ", 3\nFUNCTION fd_write(fd, *buf_ptr, i): " + fd + ", 3\n");
}

}  // namespace
