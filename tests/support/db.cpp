#include "support/db.h"

#include <mysql.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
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

struct MysqlClose {
    void operator()(MYSQL *m) const noexcept { mysql_close(m); }
};
using Conn = std::unique_ptr<MYSQL, MysqlClose>;

// An administrative connection of the test itself (not the library's).
Conn admin(const std::string &db = {}) {
    const DbServers &s = db_servers();
    Conn c(mysql_init(nullptr));
    if (!c) throw std::runtime_error("mysql_init");
    if (!mysql_real_connect(c.get(), "localhost", s.user.c_str(), s.pass.c_str(), db.empty() ? nullptr : db.c_str(),
                            0, s.main_socket.c_str(), CLIENT_MULTI_STATEMENTS))
        throw std::runtime_error(std::string("admin connection: ") + mysql_error(c.get()));
    return c;
}

void run(MYSQL *c, const std::string &statement) {
    if (mysql_real_query(c, statement.data(), statement.size()) != 0)
        throw std::runtime_error("statement failed: " + std::string(mysql_error(c)) + ": " + statement.substr(0, 200));
    // drain every result of a multi-statement text
    do {
        MYSQL_RES *r = mysql_store_result(c);
        if (r) mysql_free_result(r);
    } while (mysql_next_result(c) == 0);
    if (mysql_errno(c) != 0) throw std::runtime_error("statement failed: " + std::string(mysql_error(c)));
}

std::string escaped(MYSQL *c, const std::string &v) {
    std::string out(2 * v.size() + 1, '\0');
    unsigned long n = mysql_real_escape_string(c, out.data(), v.data(), v.size());
    out.resize(n);
    return out;
}

}  // namespace

const DbServers &db_servers() {
    static const DbServers s = [] {
        DbServers d;
        d.dir = std::string(BVTEST_BINARY_DIR) + "/testdb";
        auto m = read_env(d.dir + "/servers.env");
        d.user = m["BVDB_USER"];
        d.pass = m["BVDB_PASS"];
        d.main_socket = m["BVDB_MAIN_SOCKET"];
        d.tls_socket = m["BVDB_TLS_SOCKET"];
        d.main_port = static_cast<unsigned>(std::stoul(m["BVDB_MAIN_PORT"]));
        d.tls_port = static_cast<unsigned>(std::stoul(m["BVDB_TLS_PORT"]));
        d.ca = m["BVDB_TLS_CA"];
        d.capath = m["BVDB_TLS_CAPATH"];
        d.client_cert = m["BVDB_TLS_CLIENT_CERT"];
        d.client_key = m["BVDB_TLS_CLIENT_KEY"];
        return d;
    }();
    return s;
}

TestDb::TestDb(std::string prefix) : prefix_(std::move(prefix)) {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    name_ = "bvt_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" + std::to_string(rd() % 100000);
    std::ifstream in(std::string(BVTEST_SOURCE_DIR) + "/schema/schema.sql");
    if (!in) throw std::runtime_error("schema/schema.sql is missing");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string schema = ss.str();
    for (size_t p; (p = schema.find("{prefix}")) != std::string::npos;) schema.replace(p, 8, prefix_);
    Conn c = admin();
    run(c.get(), "CREATE DATABASE `" + name_ + "`");
    run(c.get(), "USE `" + name_ + "`;\n" + schema);
}

TestDb::~TestDb() {
    try {
        Conn c = admin();
        run(c.get(), "DROP DATABASE IF EXISTS `" + name_ + "`");
    } catch (...) {
    }
}

void TestDb::sql(const std::string &statement) {
    Conn c = admin(name_);
    run(c.get(), statement);
}

void TestDb::setting(const std::string &name, const std::optional<std::string> &value) {
    Conn c = admin(name_);
    std::string v = value ? "'" + escaped(c.get(), *value) + "'" : "NULL";
    run(c.get(), "INSERT INTO `" + table("settings") + "` (`name`, `value`) VALUES ('" + escaped(c.get(), name) +
                     "', " + v + ")");
}

void TestDb::fill_config(struct config &c) const {
    const DbServers &s = db_servers();
    std::memset(&c, 0, sizeof c);
    std::strcpy(c.db_host, "localhost");
    std::snprintf(c.db_user, sizeof c.db_user, "%s", s.user.c_str());
    std::snprintf(c.db_pass, sizeof c.db_pass, "%s", s.pass.c_str());
    std::snprintf(c.db_name, sizeof c.db_name, "%s", name_.c_str());
    std::snprintf(c.db_prefix, sizeof c.db_prefix, "%s", prefix_.c_str());
    std::snprintf(c.db_socket, sizeof c.db_socket, "%s", s.main_socket.c_str());
    c.ssl_verify = 'n';
    c.mysql_encrypt = 'n';
    c.db_port = 3306;
    c.cver = 1;
    c.cookie_expiration = 7200;
}

std::string TestDb::conf_text() const {
    const DbServers &s = db_servers();
    return "# test configuration\ncver 1\ndb_host localhost\ndb_user " + s.user + "\ndb_pass " + s.pass +
           "\ndb_name " + name_ + "\ndb_prefix " + prefix_ + "\ndb_port " + s.main_socket + "\n";
}

std::string capture_stderr(const std::function<void()> &fn) {
    std::fflush(stderr);
    TempDir d;
    int fd = ::open(d.file("err").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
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
    return read_file(d.file("err"));
}

KeyRecord::KeyRecord() {
    path_ = dir_.file("bvl.key");
    Result r = run_cmd({tool_path("bvkeytool"), "init", path_});
    if (r.status != 0) throw std::runtime_error("bvkeytool init failed: " + r.err);
    ::setenv("BRIVANE_KEY_FILE", path_.c_str(), 1);
    load_bvl();
    // The public key, for the openssl command line.
    std::string pbke = my_bvl.pbke;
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
    for (size_t off = 0; off < plain.size() || off == 0; off += 214) {
        write_file(dir_.file("piece"), plain.substr(off, 214));
        bin += sh("openssl pkeyutl -encrypt -pubin -inkey " + pub_ +
                  " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha1 -pkeyopt rsa_mgf1_md:sha1 -in " +
                  dir_.file("piece"));
        if (plain.empty()) break;
    }
    write_file(dir_.file("cipher"), bin);
    std::string b64 = sh("base64 -w0 " + dir_.file("cipher"));
    return b64;
}

}  // namespace bvtest
