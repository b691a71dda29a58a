// Database fixtures for the tests: the throwaway servers started by
// scripts/dbservers.sh (ctest fixture bvdb, see tests/db.cmake), a database
// of each test's own with the gateway schema, and an installation key
// record whose values are encrypted by the openssl command line.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "brivane/libbvl.h"
#include "support/process.h"

namespace bvtest {

// What DIR/servers.env says about the running servers.
struct DbServers {
    std::string dir;
    std::string user, pass;
    std::string main_socket, tls_socket;
    unsigned main_port = 0, tls_port = 0;
    std::string ca, capath, client_cert, client_key;
};

// The servers of this build tree; throws when they are not running (start
// them with scripts/dbservers.sh start BUILD/testdb, or run through ctest).
const DbServers &db_servers();

// A database of one test's own on the main server, with the schema loaded
// under a table prefix; dropped when the object goes.
class TestDb {
public:
    explicit TestDb(std::string prefix = "bv_");
    ~TestDb();
    TestDb(const TestDb &) = delete;
    TestDb &operator=(const TestDb &) = delete;

    const std::string &name() const { return name_; }
    const std::string &prefix() const { return prefix_; }
    std::string table(const std::string &t) const { return prefix_ + t; }

    // Runs statements as the test account on this database (not through the
    // library); throws on failure.
    void sql(const std::string &statement);
    // Adds a settings row; an empty optional stores NULL.
    void setting(const std::string &name, const std::optional<std::string> &value);
    // Fills c to reach this database through the main server's socket.
    void fill_config(struct config &c) const;
    // A configuration file for the commands that reaches this database.
    std::string conf_text() const;

private:
    std::string name_, prefix_;
};

// An installation key record written by `bvkeytool init`, named by
// BRIVANE_KEY_FILE in this process and loaded into my_bvl.
class KeyRecord {
public:
    KeyRecord();
    const std::string &path() const { return path_; }
    // The value as the gateway stores an encrypted column: RSA-OAEP (SHA-1)
    // blocks of at most 214 bytes under the record's public key, made by the
    // openssl command line, in Base64 on one line.
    std::string encrypt(const std::string &plain) const;

private:
    TempDir dir_;
    std::string path_, pub_;
};

// Runs fn in this process with standard error captured (for operations
// that return; those that end the process run through run_child).
std::string capture_stderr(const std::function<void()> &fn);

}  // namespace bvtest
