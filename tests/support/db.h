// Database fixtures for the tests: the throwaway servers started by
// scripts/dbservers.sh (ctest fixture bvdb, see tests/db.cmake), a database
// of each test's own with the gateway schema, and an installation key
// record whose values are encrypted by the openssl command line.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "brivane/libbvl.h"
#include "support/process.h"

namespace bvtest {

// What DIR/servers.env says about the running servers.
struct DbServers {
    std::string dir;
    std::string user, pass;
    std::string main_socket, tls_socket, peer_socket;
    unsigned main_port = 0, tls_port = 0, peer_port = 0;
    std::string ca, capath, client_cert, client_key;
};

// The servers of this build tree; throws when they are not running (start
// them with scripts/dbservers.sh start BUILD/testdb, or run through ctest).
const DbServers &db_servers();

// One server as the tests reach it (through its Unix socket, as the test
// account) and as the library reaches a cluster peer (TCP on 127.0.0.1).
struct Server {
    std::string socket;
    unsigned port = 0;
};
// The shared main server and the shared cluster peer. Shared servers are
// never stopped by a test.
Server main_server();
Server peer_server();

// A server of one test's own (scripts/dbservers.sh up/down/remove), for
// tests that stop and start it; same account as the shared ones. A restart
// keeps its data and its port. Removed when the object goes.
class OwnServer {
public:
    OwnServer();
    // With extra mariadbd options, given at every start (for example
    // "--innodb-flush-log-at-trx-commit=2", so that a server killed with
    // SIGKILL keeps every commit it acknowledged).
    explicit OwnServer(std::vector<std::string> options);
    ~OwnServer();
    OwnServer(const OwnServer &) = delete;
    OwnServer &operator=(const OwnServer &) = delete;
    const Server &server() const { return server_; }
    unsigned port() const { return server_.port; }
    void stop();
    void start();
    bool running() const { return running_; }
    // Ends the server with SIGKILL, as a crash would (no shutdown, open
    // connections cut), and waits until it is gone; start() brings it back
    // with its data as the last acknowledged commits left it.
    void kill();
    // Freezes the server with SIGSTOP (its port still accepts connections,
    // which the kernel queues, but nothing answers) and thaws it again.
    void pause();
    void resume();

private:
    int pid() const;

    std::string name_;
    std::vector<std::string> options_;
    Server server_;
    bool running_ = false;
};

// Rows of a SELECT as text; a NULL column is an empty optional.
using Row = std::vector<std::optional<std::string>>;
using Rows = std::vector<Row>;

// Rows of a SELECT on a server outside any test database (its
// information_schema, say); throws on failure.
Rows server_rows(const Server &s, const std::string &select);

// A database of one test's own on the main server, with the schema loaded
// under a table prefix; dropped when the object goes.
class TestDb {
public:
    explicit TestDb(std::string prefix = "bv_");
    // The same on another server (an OwnServer that a test uses as its main
    // database server); sql(), rows(), value() and fill_config() then reach
    // that server.
    TestDb(const Server &home, std::string prefix);
    ~TestDb();
    TestDb(const TestDb &) = delete;
    TestDb &operator=(const TestDb &) = delete;

    const std::string &name() const { return name_; }
    const std::string &prefix() const { return prefix_; }
    std::string table(const std::string &t) const { return prefix_ + t; }

    // Runs statements as the test account on this database (not through the
    // library); throws on failure.
    void sql(const std::string &statement);
    // Rows of a SELECT on this database; throws on failure.
    Rows rows(const std::string &select) const;
    // The single value of a SELECT that yields one row and one column.
    std::optional<std::string> value(const std::string &select) const;

    // Creates this database (same name, table prefix and schema) on another
    // server as well, as a cluster peer holds it; dropped with this object.
    void mirror_on(const Server &s);
    // The same as sql() and rows() on that server's copy.
    void sql_on(const Server &s, const std::string &statement) const;
    Rows rows_on(const Server &s, const std::string &select) const;

    // Writes the cluster rows of the settings table that point at a peer
    // database on 127.0.0.1:port (remote_ip, remote_dbhost, remote_dbport,
    // connected, local_changes), replacing earlier rows of those names.
    void cluster(unsigned port, char connected = 'Y', char local_changes = 'N',
                 const std::string &remote_ip = "127.0.0.1");
    // Replaces every settings row of that name by one (NULL for an empty
    // optional).
    void set_setting(const std::string &name, const std::optional<std::string> &value);
    // The qstring column of qlogs, in queue order.
    std::vector<std::string> queue() const;
    // Adds a settings row; an empty optional stores NULL.
    void setting(const std::string &name, const std::optional<std::string> &value);
    // Fills c to reach this database through the main server's socket.
    void fill_config(struct config &c) const;
    // A configuration file for the commands that reaches this database.
    std::string conf_text() const;

    // The server that holds this database.
    const Server &home() const { return home_; }

private:
    Server home_;
    std::string name_, prefix_;
    std::vector<Server> mirrors_;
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
