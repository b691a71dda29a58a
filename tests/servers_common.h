// Shared by the server directory tests (details, lookup, SSH users): a test
// database of its own, rows written by the test account, secrets encrypted
// by the openssl command line, and a watch on the whole of standard error.
//
// Every byte the test writes to standard error goes into a file for the
// test's whole run; take() hands out what came since the last call. When
// the test ends, that whole text and the standard error of every child the
// test ran are searched for every secret the test planted.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brivane/libbvl.h"
#include "support/db.h"
#include "support/process.h"

namespace bvtest {

// Columns of one row; an empty optional writes NULL.
using Cols = std::vector<std::pair<std::string, std::optional<std::string>>>;

inline std::string sql_text(const std::optional<std::string> &v) {
    if (!v) return "NULL";
    std::string out = "'";
    for (char c : *v) {
        if (c == '\'' || c == '\\') out += c == '\'' ? '\'' : '\\';
        out += c;
    }
    return out + "'";
}

inline void insert(TestDb &db, const std::string &table, const Cols &cols) {
    std::string names, values;
    for (const auto &[k, v] : cols) {
        names += (names.empty() ? "`" : ", `") + k + "`";
        values += (values.empty() ? "" : ", ") + sql_text(v);
    }
    db.sql("INSERT INTO `" + db.table(table) + "` (" + names + ") VALUES (" + values + ")");
}

// An RSA key of no installation of ours, for values that must not decrypt.
class ForeignKey {
public:
    ForeignKey() {
        sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + dir_.file("k.pem") +
           " 2>/dev/null && openssl pkey -in " + dir_.file("k.pem") + " -pubout -out " + dir_.file("pub.pem"));
    }
    std::string encrypt(const std::string &plain) const {
        write_file(dir_.file("piece"), plain.substr(0, 214));
        sh("openssl pkeyutl -encrypt -pubin -inkey " + dir_.file("pub.pem") +
           " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha1 -pkeyopt rsa_mgf1_md:sha1 -in " +
           dir_.file("piece") + " -out " + dir_.file("cipher"));
        return sh("base64 -w0 " + dir_.file("cipher"));
    }

private:
    TempDir dir_;
};

// An SSH private key made by ssh-keygen: its file text.
inline std::string ssh_keygen(const std::string &args, const std::string &passphrase) {
    TempDir d;
    sh("ssh-keygen -q " + args + " -N '" + passphrase + "' -C brivane-test -f " + d.file("id"));
    return read_file(d.file("id"));
}

// Cipher texts that do not decrypt under the installation key, each for its
// own reason.
struct Damaged {
    const char *why;
    std::string text;
};
inline std::vector<Damaged> damaged_values(const KeyRecord &key, const ForeignKey &foreign) {
    std::string good = key.encrypt("damaged-but-plain-7Qx");
    std::string flipped = good;
    flipped[40] = flipped[40] == 'A' ? 'B' : 'A';
    std::string two = key.encrypt(std::string(300, 'd'));
    // a last block cut short: the Base64 of the first 300 decoded bytes
    std::string short_last = sh("printf '%s' '" + two + "' | base64 -d | head -c 300 | base64 -w0");
    return {
        {"not Base64", "not base64 at all!"},
        {"one character", "x"},
        {"another key", foreign.encrypt("foreign-plain-3Zr")},
        {"a flipped byte", flipped},
        {"a short last block", short_last},
        {"random bytes", openssl_b64(openssl_rand(256))},
    };
}

class ServerDbTest : public ::testing::Test {
protected:
    explicit ServerDbTest(const std::string &prefix) : db_(prefix) {}

    void SetUp() override {
        db_.fill_config(my_config);
        std::memset(&my_user, 0, sizeof my_user);
        std::memset(&my_settings, 0, sizeof my_settings);
        std::fflush(stderr);
        log_ = dir_.file("stderr");
        int fd = ::open(log_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        saved_ = ::dup(2);
        ::dup2(fd, 2);
        ::close(fd);
    }

    void TearDown() override {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        std::string all = read_file(log_) + children_;
        if (HasFailure()) std::fprintf(stderr, "---- standard error of the test ----\n%s\n", all.c_str());
        for (size_t i = 0; i < planted_.size(); ++i)
            EXPECT_EQ(all.find(planted_[i].second), std::string::npos)
                << "planted secret \"" << planted_[i].first << "\" reached standard error";
    }

    // What the test wrote to standard error since the last call.
    std::string take() {
        std::fflush(stderr);
        std::string all = read_file(log_);
        std::string out = all.substr(std::min(taken_, all.size()));
        taken_ = all.size();
        return out;
    }

    // The key record, made on first use.
    const KeyRecord &key() {
        if (!key_) key_ = std::make_unique<KeyRecord>();
        return *key_;
    }
    const ForeignKey &foreign() {
        if (!foreign_) foreign_ = std::make_unique<ForeignKey>();
        return *foreign_;
    }

    // Remembers a text that must never reach standard error; label names it
    // in a failure instead of the text itself. A long text is watched in
    // overlapping pieces of 16 characters (every 8), so that a part of it
    // that leaks (24 characters or more) is caught as well as the whole; the
    // armour lines of a key are not secret and are left out.
    void plant(const std::string &label, const std::string &plain) {
        std::vector<std::string> lines;
        if (plain.find('\n') == std::string::npos) {
            lines.push_back(plain);
        } else {
            for (size_t start = 0; start < plain.size();) {
                size_t nl = plain.find('\n', start);
                std::string line = plain.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
                if (line.size() >= 16 && line.find("-----") == std::string::npos) lines.push_back(line);
                if (nl == std::string::npos) break;
                start = nl + 1;
            }
        }
        for (const std::string &line : lines) {
            if (line.size() < 32) {
                planted_.emplace_back(label, line);
                continue;
            }
            for (size_t at = 0; at + 16 <= line.size(); at += 8)
                planted_.emplace_back(label + " (characters " + std::to_string(at) + " to " + std::to_string(at + 15) + ")",
                                      line.substr(at, 16));
        }
    }
    // Plants the plain text and returns it encrypted as the gateway stores it.
    std::string secret(const std::string &label, const std::string &plain) {
        plant(label, plain);
        return key().encrypt(plain);
    }
    // The standard error of a child process, for the final search too.
    void child_err(const std::string &err) { children_ += err; }

    TestDb db_;

private:
    TempDir dir_;
    std::string log_;
    int saved_ = -1;
    size_t taken_ = 0;
    std::string children_;
    std::vector<std::pair<std::string, std::string>> planted_;
    std::unique_ptr<KeyRecord> key_;
    std::unique_ptr<ForeignKey> foreign_;
};

}  // namespace bvtest
