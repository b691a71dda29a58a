/*
 * Sets up database fixtures for the tests from the key=value file that the server script leaves in
 * the build tree. db_servers() reads that file once and caches it, and the SQL helpers connect
 * through admin_on() over a Unix socket as that account. OwnServer drives the shell script to
 * bring up, stop, remove, kill or freeze a private server, and finds its pid and socket in files
 * the script writes. TestDb creates a uniquely named database, loads the schema under its table
 * prefix, can mirror it on other servers, and drops every copy when it goes. KeyRecord makes a key
 * record with bvkeytool and encrypts test values under its public key with the openssl command
 * line.
 */
#include "support/db.h"

#include <mysql.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>

#include "brivane/base64.h"

namespace bvtest {

namespace {

// Splits each line at its first '=', so "K=a=b" gives K -> "a=b". Lines without '=' are skipped,
// and a later duplicate key overwrites an earlier one. A file that cannot be opened throws, which
// is how a run without the servers is reported.
std::map<std::string, std::string> read_env(const std::string &path) {
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("no database servers: " + path +
                                 " is missing (run the tests through ctest, or scripts/dbservers.sh start)");
    std::map<std::string, std::string> m;
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return m;
}

// Deleter for Conn, so the handle is closed on every path, including the throw after a failed
// connect.
struct MysqlClose {
    void operator()(MYSQL *m) const noexcept { mysql_close(m); }
};
using Conn = std::unique_ptr<MYSQL, MysqlClose>;

// An administrative connection of the test itself (not the library's).
Conn admin_on(const Server &srv, const std::string &db = {}) {
    const DbServers &s = db_servers();
    Conn c(mysql_init(nullptr));
    if (!c) throw std::runtime_error("mysql_init");
    // Host "localhost" makes the client library use the Unix socket passed as the last path
    // argument instead of TCP. CLIENT_MULTI_STATEMENTS lets run() send a whole schema file as one
    // query. An empty db means no default database.
    if (!mysql_real_connect(c.get(), "localhost", s.user.c_str(), s.pass.c_str(), db.empty() ? nullptr : db.c_str(),
                            0, srv.socket.c_str(), CLIENT_MULTI_STATEMENTS))
        throw std::runtime_error(std::string("admin connection: ") + mysql_error(c.get()));
    return c;
}

void run(MYSQL *c, const std::string &statement) {
    if (mysql_real_query(c, statement.data(), statement.size()) != 0)
        throw std::runtime_error("statement failed: " + std::string(mysql_error(c)) + ": " + statement.substr(0, 200));
    // drain every result of a multi-statement text
    do {
        // Each result must be stored and freed before the next can be read. mysql_next_result
        // returns 0 while more results follow, -1 at the end, and a positive value on error.
        MYSQL_RES *r = mysql_store_result(c);
        if (r) mysql_free_result(r);
    } while (mysql_next_result(c) == 0);
    // mysql_real_query reports only the first statement, so a failure in a later statement of the
    // text is caught here, after the loop stops.
    if (mysql_errno(c) != 0) throw std::runtime_error("statement failed: " + std::string(mysql_error(c)));
}

std::string escaped(MYSQL *c, const std::string &v) {
    // In the worst case each byte escapes to two, plus a terminating NUL, hence 2n+1; the string
    // is then cut to the length the call returns. Escaping follows the connection's character set,
    // so the same connection must run the statement.
    std::string out(2 * v.size() + 1, '\0');
    unsigned long n = mysql_real_escape_string(c, out.data(), v.data(), v.size());
    out.resize(n);
    return out;
}

}  // namespace

const DbServers &db_servers() {
    // The function-local static is built once, on the first call. If read_env or stoul throws,
    // initialization is tried again on the next call.
    static const DbServers s = [] {
        DbServers d;
        d.dir = std::string(BVTEST_BINARY_DIR) + "/testdb";
        auto m = read_env(d.dir + "/servers.env");
        d.user = m["BVDB_USER"];
        d.pass = m["BVDB_PASS"];
        d.main_socket = m["BVDB_MAIN_SOCKET"];
        d.tls_socket = m["BVDB_TLS_SOCKET"];
        d.peer_socket = m["BVDB_PEER_SOCKET"];
        // operator[] yields an empty string for a missing key, and std::stoul throws on it. The
        // main and TLS ports are therefore required, while the peer port below is optional and
        // stays 0.
        d.main_port = static_cast<unsigned>(std::stoul(m["BVDB_MAIN_PORT"]));
        d.tls_port = static_cast<unsigned>(std::stoul(m["BVDB_TLS_PORT"]));
        if (!m["BVDB_PEER_PORT"].empty()) d.peer_port = static_cast<unsigned>(std::stoul(m["BVDB_PEER_PORT"]));
        d.ca = m["BVDB_TLS_CA"];
        d.capath = m["BVDB_TLS_CAPATH"];
        d.client_cert = m["BVDB_TLS_CLIENT_CERT"];
        d.client_key = m["BVDB_TLS_CLIENT_KEY"];
        return d;
    }();
    return s;
}

Server main_server() { return {db_servers().main_socket, db_servers().main_port}; }

Server peer_server() {
    const DbServers &s = db_servers();
    // peer_port 0 means servers.env had no BVDB_PEER_PORT line.
    if (s.peer_port == 0) throw std::runtime_error("no cluster peer server in servers.env");
    return {s.peer_socket, s.peer_port};
}

namespace {

std::string dbservers_cmd(const std::string &verb, const std::string &name) {
    // Builds "SRC/scripts/dbservers.sh VERB DIR NAME"; callers run it through /bin/sh -c.
    return std::string(BVTEST_SOURCE_DIR) + "/scripts/dbservers.sh " + verb + " " + db_servers().dir + " " + name;
}

// A socket path as scripts/dbservers.sh names it for server name.
std::string socket_of(const std::string &name) {
    const DbServers &s = db_servers();
    std::ifstream sd(s.dir + "/sockdir");
    std::string dir;
    // When DIR/sockdir names a directory, the socket is THATDIR/NAME.sock; otherwise it is
    // DIR/NAME/mysqld.sock.
    if (sd && std::getline(sd, dir) && !dir.empty()) return dir + "/" + name + ".sock";
    return s.dir + "/" + name + "/mysqld.sock";
}

}  // namespace

OwnServer::OwnServer() : OwnServer(std::vector<std::string>{}) {}

OwnServer::OwnServer(std::vector<std::string> options) : options_(std::move(options)) {
    static std::atomic<unsigned> counter{0};
    // For example "own4242x0", then "own4242x1" in process 4242. The atomic counter keeps two
    // servers of one process apart, and the constructor throws when start() fails.
    name_ = "own" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
    start();
}

OwnServer::~OwnServer() {
    if (running_) {  // a server left frozen by pause() could not shut down
        // pid() throws when no pid file is left (after kill()), and a destructor must not throw,
        // so the error is swallowed.
        try {
            ::kill(pid(), SIGCONT);
        } catch (...) {
        }
    }
    // "remove" runs whether or not the server is up. Its result is ignored because a destructor
    // cannot report it.
    Result r = run_cmd({"/bin/sh", "-c", dbservers_cmd("remove", name_)});
    (void)r;
}

void OwnServer::start() {
    std::string cmd = dbservers_cmd("up", name_);
    // Each option is wrapped in single quotes, so "--a=b c" reaches the script as one word.
    // Options must not themselves contain a single quote.
    for (const std::string &o : options_) cmd += " '" + o + "'";
    Result r = run_cmd({"/bin/sh", "-c", cmd});
    if (r.status != 0) throw std::runtime_error("cannot start server " + name_ + ": " + r.err);
    // The script prints the port on standard output. stoul skips leading whitespace and stops at
    // the newline, so "33061\n" gives 33061.
    server_.port = static_cast<unsigned>(std::stoul(r.out));
    server_.socket = socket_of(name_);
    running_ = true;
}

void OwnServer::stop() {
    Result r = run_cmd({"/bin/sh", "-c", dbservers_cmd("down", name_)});
    if (r.status != 0) throw std::runtime_error("cannot stop server " + name_ + ": " + r.err);
    running_ = false;
}

int OwnServer::pid() const {
    std::ifstream in(db_servers().dir + "/" + name_ + "/pid");
    int p = 0;
    // Throws when the pid file is missing or unreadable, or holds a value that is not positive.
    if (!(in >> p) || p <= 0) throw std::runtime_error("no pid for server " + name_);
    return p;
}

namespace {

// A process that has ended: gone, or a zombie that its parent (not this
// process: the server was started by a shell that has exited) has yet to
// reap.
bool ended(int pid) {
    // A stat line reads "PID (COMM) STATE ...". The command name may contain ')', so the last ')'
    // is searched and the state is two characters after it: "812 (mariadbd) Z 1" gives 'Z'. An
    // unreadable file means the process is gone.
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!st || !std::getline(st, line)) return true;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

}  // namespace

void OwnServer::kill() {
    const int p = pid();
    // ESRCH means the process was already gone, which counts as success.
    if (::kill(p, SIGKILL) != 0 && errno != ESRCH) throw std::runtime_error("cannot kill server " + name_);
    // Polls every 10 ms for up to 1000 rounds, about ten seconds.
    for (int i = 0; i < 1000 && !ended(p); ++i) ::usleep(10000);
    if (!ended(p)) throw std::runtime_error("server " + name_ + " outlived SIGKILL");
    // as after a crash: no pid file, so that start() starts it again
    std::remove((db_servers().dir + "/" + name_ + "/pid").c_str());
    running_ = false;
}

void OwnServer::pause() {
    // SIGSTOP cannot be caught or ignored, so the server answers nothing until resume().
    if (::kill(pid(), SIGSTOP) != 0) throw std::runtime_error("cannot stop server " + name_ + " with SIGSTOP");
}

void OwnServer::resume() {
    if (::kill(pid(), SIGCONT) != 0) throw std::runtime_error("cannot continue server " + name_);
}

namespace {

std::string schema_text(const std::string &prefix) {
    std::ifstream in(std::string(BVTEST_SOURCE_DIR) + "/schema/schema.sql");
    if (!in) throw std::runtime_error("schema/schema.sql is missing");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string schema = ss.str();
    // Replaces every "{prefix}" (8 characters) in the schema. With "bv_", "CREATE TABLE
    // `{prefix}settings`" becomes "CREATE TABLE `bv_settings`".
    for (size_t p; (p = schema.find("{prefix}")) != std::string::npos;) schema.replace(p, 8, prefix);
    return schema;
}

void create_on(const Server &srv, const std::string &name, const std::string &prefix) {
    Conn c = admin_on(srv);
    run(c.get(), "CREATE DATABASE `" + name + "`");
    // USE is sent in the same multi-statement text, because this admin connection has no default
    // database; without it the tables would not land in the new database.
    run(c.get(), "USE `" + name + "`;\n" + schema_text(prefix));
}

void drop_on(const Server &srv, const std::string &name) {
    // Errors are swallowed because this runs from a destructor, and the server may already be
    // stopped or removed.
    try {
        Conn c = admin_on(srv);
        run(c.get(), "DROP DATABASE IF EXISTS `" + name + "`");
    } catch (...) {
    }
}

// Column lengths are used, so values holding NUL bytes survive, and a NULL column (null pointer)
// becomes an empty optional. A statement with no result set, such as an UPDATE, throws.
Rows select_rows(MYSQL *c, const std::string &select) {
    if (mysql_real_query(c, select.data(), select.size()) != 0)
        throw std::runtime_error("select failed: " + std::string(mysql_error(c)) + ": " + select.substr(0, 200));
    MYSQL_RES *r = mysql_store_result(c);
    if (!r) throw std::runtime_error("select without rows: " + select.substr(0, 200));
    Rows out;
    unsigned n = mysql_num_fields(r);
    while (MYSQL_ROW row = mysql_fetch_row(r)) {
        unsigned long *len = mysql_fetch_lengths(r);
        Row one;
        for (unsigned i = 0; i < n; ++i)
            one.push_back(row[i] ? std::optional<std::string>(std::string(row[i], len[i])) : std::nullopt);
        out.push_back(std::move(one));
    }
    mysql_free_result(r);
    return out;
}

}  // namespace

TestDb::TestDb(std::string prefix) : TestDb(main_server(), std::move(prefix)) {}

TestDb::TestDb(const Server &home, std::string prefix) : home_(home), prefix_(std::move(prefix)) {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    // For example "bvt_4242_0_31337". The pid and the counter separate databases of concurrent
    // processes and of one process, and the random part below 100000 adds to that.
    name_ = "bvt_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" + std::to_string(rd() % 100000);
    create_on(home_, name_, prefix_);
}

TestDb::~TestDb() {
    // Drops the home copy and then each mirror; drop_on swallows errors, so the destructor does
    // not throw.
    drop_on(home_, name_);
    for (const Server &m : mirrors_) drop_on(m, name_);
}

void TestDb::sql(const std::string &statement) {
    // Each call opens a fresh connection with this database as its default, so session state such
    // as variables or temporary tables does not carry from one call to the next.
    Conn c = admin_on(home_, name_);
    run(c.get(), statement);
}

Rows TestDb::rows(const std::string &select) const { return rows_on(home_, select); }

std::optional<std::string> TestDb::value(const std::string &select) const {
    Rows r = rows(select);
    // Throws unless the result has exactly one row of one column; a NULL value comes back as an
    // empty optional.
    if (r.size() != 1 || r[0].size() != 1)
        throw std::runtime_error("expected one value from: " + select.substr(0, 200));
    return r[0][0];
}

void TestDb::mirror_on(const Server &s) {
    create_on(s, name_, prefix_);
    // A mirror is recorded only after its creation succeeds, so the destructor drops only copies
    // that exist.
    mirrors_.push_back(s);
}

void TestDb::sql_on(const Server &s, const std::string &statement) const {
    Conn c = admin_on(s, name_);
    run(c.get(), statement);
}

Rows server_rows(const Server &s, const std::string &select) {
    // No default database is set, so the SELECT must name its schema or use a table of the whole
    // server.
    Conn c = admin_on(s);
    return select_rows(c.get(), select);
}

Rows TestDb::rows_on(const Server &s, const std::string &select) const {
    Conn c = admin_on(s, name_);
    return select_rows(c.get(), select);
}

void TestDb::set_setting(const std::string &name, const std::optional<std::string> &value) {
    Conn c = admin_on(home_, name_);
    // Delete-then-insert on one connection, which escaped() also needs. Afterwards exactly one row
    // has this name.
    run(c.get(), "DELETE FROM `" + table("settings") + "` WHERE `name`='" + escaped(c.get(), name) + "'");
    std::string v = value ? "'" + escaped(c.get(), *value) + "'" : "NULL";
    run(c.get(), "INSERT INTO `" + table("settings") + "` (`name`, `value`) VALUES ('" + escaped(c.get(), name) +
                     "', " + v + ")");
}

void TestDb::cluster(unsigned port, char connected, char local_changes, const std::string &remote_ip) {
    // Each set_setting opens its own connection. The flags are stored as one-character strings
    // such as "Y".
    set_setting("remote_ip", remote_ip);
    set_setting("remote_dbhost", "127.0.0.1");
    set_setting("remote_dbport", std::to_string(port));
    set_setting("connected", std::string(1, connected));
    set_setting("local_changes", std::string(1, local_changes));
}

std::vector<std::string> TestDb::queue() const {
    std::vector<std::string> q;
    // ORDER BY id gives insertion order, and a NULL qstring becomes "".
    for (const Row &r : rows("SELECT `qstring` FROM `" + table("qlogs") + "` ORDER BY `id`")) q.push_back(r[0].value_or(""));
    return q;
}

void TestDb::setting(const std::string &name, const std::optional<std::string> &value) {
    Conn c = admin_on(home_, name_);
    std::string v = value ? "'" + escaped(c.get(), *value) + "'" : "NULL";
    // Unlike set_setting, nothing is deleted first, so repeated calls leave several rows with one
    // name.
    run(c.get(), "INSERT INTO `" + table("settings") + "` (`name`, `value`) VALUES ('" + escaped(c.get(), name) +
                     "', " + v + ")");
}

void TestDb::fill_config(struct config &c) const {
    const DbServers &s = db_servers();
    // Zeroing first leaves every unset field 0 and every string field NUL-terminated. The snprintf
    // calls below cut each value to fit its field.
    std::memset(&c, 0, sizeof c);
    std::strcpy(c.db_host, "localhost");
    std::snprintf(c.db_user, sizeof c.db_user, "%s", s.user.c_str());
    std::snprintf(c.db_pass, sizeof c.db_pass, "%s", s.pass.c_str());
    std::snprintf(c.db_name, sizeof c.db_name, "%s", name_.c_str());
    std::snprintf(c.db_prefix, sizeof c.db_prefix, "%s", prefix_.c_str());
    std::snprintf(c.db_socket, sizeof c.db_socket, "%s", home_.socket.c_str());
    c.ssl_verify = 'n';
    c.mysql_encrypt = 'n';
    c.db_port = 3306;
    c.cver = 1;
    c.cookie_expiration = 7200;
}

std::string TestDb::conf_text() const {
    const DbServers &s = db_servers();
    // One "key value" pair per line, starting with a comment line.
    return "# test configuration\ncver 1\ndb_host localhost\ndb_user " + s.user + "\ndb_pass " + s.pass +
           "\ndb_name " + name_ + "\ndb_prefix " + prefix_ + "\ndb_port " + home_.socket + "\n";
}

std::string capture_stderr(const std::function<void()> &fn) {
    // Flushing before the redirect sends text buffered earlier to the real stderr. The flush
    // before restoring puts fn's buffered text into the file.
    std::fflush(stderr);
    TempDir d;
    int fd = ::open(d.file("err").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    // Keeps the original descriptor 2 so it can be restored on both the normal and the exception
    // path; the exception is then rethrown.
    int saved = ::dup(2);
    ::dup2(fd, 2);
    try {
        fn();
    } catch (...) {
        std::fflush(stderr);
        ::dup2(saved, 2);
        ::close(saved);
        ::close(fd);
        throw;
    }
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(fd);
    // Read before d goes out of scope, because TempDir deletes the directory with the file in it.
    return read_file(d.file("err"));
}

KeyRecord::KeyRecord() {
    path_ = dir_.file("bvl.key");
    // bvkeytool init writes a fresh record inside the temporary directory; a non-zero status
    // throws with the tool's stderr.
    Result r = run_cmd({tool_path("bvkeytool"), "init", path_});
    if (r.status != 0) throw std::runtime_error("bvkeytool init failed: " + r.err);
    ::setenv("BRIVANE_KEY_FILE", path_.c_str(), 1);
    load_bvl();
    // The public key, for the openssl command line.
    std::string pbke = my_bvl.pbke;
    // Decoded Base64 is never longer than its text, so pbke.size() bytes are enough; n reports the
    // real length, and the buffer is cut to it.
    std::string pem(pbke.size(), '\0');
    uint32_t n = 0;
    if (base64_decode(pbke.c_str(), static_cast<uint32_t>(pbke.size()), reinterpret_cast<unsigned char *>(pem.data()),
                      &n) != B64_OK)
        throw std::runtime_error("pbke is not Base64");
    pem.resize(n);
    pub_ = dir_.file("pub.pem");
    write_file(pub_, pem, 0644);
}

std::string KeyRecord::encrypt(const std::string &plain) const {
    std::string bin;
    // Cuts the text into pieces of 214 bytes, one openssl call each, and concatenates the cipher
    // blocks. 500 bytes give the pieces 0-213, 214-427 and 428-499. The off == 0 case makes empty
    // input run once, encrypting an empty piece.
    for (size_t off = 0; off < plain.size() || off == 0; off += 214) {
        write_file(dir_.file("piece"), plain.substr(off, 214));
        bin += sh("openssl pkeyutl -encrypt -pubin -inkey " + pub_ +
                  " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha1 -pkeyopt rsa_mgf1_md:sha1 -in " +
                  dir_.file("piece"));
        if (plain.empty()) break;
    }
    write_file(dir_.file("cipher"), bin);
    // -w0 keeps the Base64 on one line without wrapping.
    std::string b64 = sh("base64 -w0 " + dir_.file("cipher"));
    return b64;
}

}  // namespace bvtest
