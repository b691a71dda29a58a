// Cluster settings, the connection to the peer's database and the host key
// fingerprints, against the main server, the shared cluster peer and the
// TLS server. Encrypted values are written by the openssl command line
// under a key record made by bvkeytool.
#include <gtest/gtest.h>
#include <mysql.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "brivane/libbvl.h"
#include "support/cluster.h"
#include "support/db.h"
#include "support/netsandbox.h"
#include "support/process.h"

namespace {

using bvtest::capture_stderr;
using bvtest::db_servers;

// The message printed on standard output when a failure ends the process.
constexpr const char *kGeneral = "An error occurred. Please contact administrator.";

std::string chars(size_t n, char c) { return std::string(n, c); }

// Copies v into a char array, cutting it to size - 1 bytes and always ending it with NUL. SET
// takes sizeof of the field, so it only works on arrays, not pointers.
void set(char *field, size_t size, const std::string &v) { std::snprintf(field, size, "%s", v.c_str()); }
#define SET(field, v) set(field, sizeof field, v)

// ---- load_clsettings ----

// A record in which every byte says "not written by the loader".
clsettings marked() {
    // Every byte is set to 'Z', so a field the loader leaves alone still shows Z bytes. The
    // integers get -77 and the pass phrase a known text, so the tests can see that both are
    // overwritten and that the old pass phrase is never traced.
    clsettings c;
    std::memset(&c, 'Z', sizeof c);
    c.timeout = c.node_ssh_port = c.remote_dbport = -77;
    SET(c.node_skeypass, "entry-pass");
    return c;
}

// The record load_clsettings leaves when no row applies, and also after a failed connect or query.
void expect_defaults(const clsettings &c) {
    EXPECT_EQ(c.timeout, 30);
    EXPECT_EQ(c.node_ssh_port, 22);
    EXPECT_EQ(c.remote_dbport, 3306);
    EXPECT_EQ(c.local_changes, 'N');
    EXPECT_EQ(c.connected, 'N');
    EXPECT_STREQ(c.node_su, "root");
    EXPECT_STREQ(c.remote_ip, "");
    EXPECT_STREQ(c.remote_dbhost, "");
    EXPECT_STREQ(c.node_skeypass, "");
    EXPECT_STREQ(c.remote_fp, "");
    EXPECT_STREQ(c.local_fp, "");
}

// The exact statement trace, line end included. Only these eleven names are read.
constexpr const char *kClQuery =
    "load_clsettings(): Query: SELECT `name`, `value` FROM `cl_settings` AS `settings` WHERE `name`='node_su' OR "
    "`name`='timeout' OR `name`='node_ssh_port' OR `name`='local_changes' OR `name`='connected' OR "
    "`name`='node_eskp' OR `name`='remote_ip' OR `name`='remote_dbhost' OR `name`='remote_dbport' OR "
    "`name`='remote_fp' OR `name`='local_fp'\n";

// Each test has tables under the cl_ prefix. c_ starts marked and rc_ starts at -2, a value no
// test expects back, so a missing call shows.
class ClSettings : public ::testing::Test {
protected:
    bvtest::TestDb db_{"cl_"};
    clsettings c_ = marked();
    int rc_ = -2;

    // Points my_config at this test's database before any load.
    void SetUp() override { db_.fill_config(my_config); }

    // Runs load_clsettings on c_ and returns what it wrote to standard error.
    std::string load() {
        return capture_stderr([&] { rc_ = load_clsettings(&c_); });
    }
};

TEST_F(ClSettings, NoRowsGiveTheDefaultsInEveryField) {
    db_.setting("default_ssh_port", "2200");  // a global setting, not a cluster one
    std::string err = load();
    EXPECT_EQ(rc_, 0);
    expect_defaults(c_);
    EXPECT_TRUE(bvtest::in_order(err, {"FUNCTION load_clsettings(*cl_settings)\n", kClQuery}));
    // Every field is dumped after the load, in this order, with the pass phrase shown as
    // asterisks.
    EXPECT_NE(err.find("\nCluster Settings:\nnode_ssh_port = 22\ntimeout = 30\nlocal_changes = N\nconnected = N\n"
                       "node_su = root\nremote_ip = \nremote_dbhost = \nremote_dbport = 3306\nremote_fp = \n"
                       "local_fp = \nnode_skeypass = ********\n"),
              std::string::npos)
        << err;
    // The pass phrase the record held before the load appears nowhere in the trace.
    EXPECT_EQ(err.find("entry-pass"), std::string::npos);
}

// A case: rows stored in list order, a nullopt value being the NULL cases, and the checks run on
// the loaded record.
struct ClCase {
    const char *name;
    std::vector<std::pair<std::string, std::optional<std::string>>> rows;
    std::function<void(const clsettings &)> check;
};

void PrintTo(const ClCase &c, std::ostream *os) { *os << c.name; }

class ClSettingsCases : public ClSettings, public ::testing::WithParamInterface<ClCase> {};

TEST_P(ClSettingsCases, Rows) {
    // Rows are inserted in list order, which the later-rows-win case depends on.
    for (const auto &[k, v] : GetParam().rows) db_.setting(k, v);
    std::string err = load();
    EXPECT_EQ(rc_, 0) << err;
    GetParam().check(c_);
}

// A flag keeps only its first character, so Yes gives 'Y' and No gives 'N'. Integers follow atoi:
// leading blanks are skipped, trailing text is ignored, and no digits give 0. Texts are cut to the
// room in their fields: 45, 100, 32 and 40 characters. A NULL value keeps the default, but an
// empty text replaces it, even root for node_su.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, ClSettingsCases,
    ::testing::Values(
        ClCase{"EveryKeyReachesItsField",
               {{"timeout", "41"}, {"node_ssh_port", "2222"}, {"remote_dbport", "3307"}, {"local_changes", "Y"},
                {"connected", "Y"}, {"node_su", "admin"}, {"remote_ip", "192.0.2.7"},
                {"remote_dbhost", "db.peer.example"}, {"remote_fp", "SHA256:remote"}, {"local_fp", "SHA256:local"}},
               [](const clsettings &c) {
                   EXPECT_EQ(c.timeout, 41);
                   EXPECT_EQ(c.node_ssh_port, 2222);
                   EXPECT_EQ(c.remote_dbport, 3307);
                   EXPECT_EQ(c.local_changes, 'Y');
                   EXPECT_EQ(c.connected, 'Y');
                   EXPECT_STREQ(c.node_su, "admin");
                   EXPECT_STREQ(c.remote_ip, "192.0.2.7");
                   EXPECT_STREQ(c.remote_dbhost, "db.peer.example");
                   EXPECT_STREQ(c.remote_fp, "SHA256:remote");
                   EXPECT_STREQ(c.local_fp, "SHA256:local");
                   EXPECT_STREQ(c.node_skeypass, "");
               }},
        ClCase{"FlagsTakeTheFirstCharacter", {{"connected", "Yes"}, {"local_changes", "No"}},
               [](const clsettings &c) {
                   EXPECT_EQ(c.connected, 'Y');
                   EXPECT_EQ(c.local_changes, 'N');
               }},
        ClCase{"EmptyFlagsAreTheNulCharacter", {{"connected", ""}, {"local_changes", ""}},
               [](const clsettings &c) {
                   EXPECT_EQ(c.connected, '\0');
                   EXPECT_EQ(c.local_changes, '\0');
               }},
        ClCase{"EmptyNodeSuReplacesRoot", {{"node_su", ""}}, [](const clsettings &c) { EXPECT_STREQ(c.node_su, ""); }},
        ClCase{"EmptyRemoteDbportIsZero", {{"remote_dbport", ""}},
               [](const clsettings &c) { EXPECT_EQ(c.remote_dbport, 0); }},
        ClCase{"IntegersAreReadAsAtoiReadsThem", {{"node_ssh_port", "  2200tail"}, {"timeout", "-3"}, {"remote_dbport", "port"}},
               [](const clsettings &c) {
                   EXPECT_EQ(c.node_ssh_port, 2200);
                   EXPECT_EQ(c.timeout, -3);
                   EXPECT_EQ(c.remote_dbport, 0);
               }},
        ClCase{"TextsAreCutToTheirFields",
               {{"remote_ip", chars(60, 'i')}, {"remote_dbhost", chars(150, 'h')}, {"node_su", chars(40, 'u')},
                {"remote_fp", chars(50, 'r')}, {"local_fp", chars(41, 'l')}},
               [](const clsettings &c) {
                   EXPECT_EQ(std::string(c.remote_ip), chars(45, 'i'));
                   EXPECT_EQ(std::string(c.remote_dbhost), chars(100, 'h'));
                   EXPECT_EQ(std::string(c.node_su), chars(32, 'u'));
                   EXPECT_EQ(std::string(c.remote_fp), chars(40, 'r'));
                   EXPECT_EQ(std::string(c.local_fp), chars(40, 'l'));
               }},
        ClCase{"NullValuesKeepTheDefaults",
               {{"timeout", std::nullopt}, {"node_ssh_port", std::nullopt}, {"remote_dbport", std::nullopt},
                {"local_changes", std::nullopt}, {"connected", std::nullopt}, {"node_su", std::nullopt},
                {"remote_ip", std::nullopt}, {"remote_dbhost", std::nullopt}, {"remote_fp", std::nullopt},
                {"local_fp", std::nullopt}},
               expect_defaults},
        ClCase{"LaterRowsWinAndAnEmptyTextReplacesAnEarlierOne",
               {{"timeout", "5"}, {"timeout", "7"}, {"connected", "Y"}, {"connected", "N"}, {"remote_ip", "10.0.0.1"},
                {"remote_ip", ""}, {"node_su", "first"}, {"node_su", "second"}},
               [](const clsettings &c) {
                   EXPECT_EQ(c.timeout, 7);
                   EXPECT_EQ(c.connected, 'N');
                   EXPECT_STREQ(c.remote_ip, "");
                   EXPECT_STREQ(c.node_su, "second");
               }}),
    [](const auto &info) { return std::string(info.param.name); });

// The defaults are written even though the connect fails, because c_ starts with Z bytes. The
// settings dump is never reached.
TEST_F(ClSettings, UnreachableDatabaseGivesMinusOneAndExactlyTheDefaults) {
    SET(my_config.db_socket, "/nonexistent/brivane-test.sock");
    std::string err = load();
    EXPECT_EQ(rc_, -1);
    expect_defaults(c_);
    // The general connect error comes first, then the loader's own line.
    EXPECT_TRUE(bvtest::in_order(err, {"Failed to connect to database: Error: ", "load_clsettings(): db connect failed"}));
    EXPECT_EQ(err.find("Cluster Settings:"), std::string::npos);
}

TEST_F(ClSettings, FailedQueryGivesMinusOneAndExactlyTheDefaults) {
    // A row exists before the table is dropped, so the defaults cannot come from rows that were
    // read.
    db_.setting("remote_ip", "192.0.2.1");
    db_.sql("DROP TABLE `cl_settings`");
    std::string err = load();
    EXPECT_EQ(rc_, -1);
    expect_defaults(c_);
    // The failed statement is quoted, followed by the server's error 1146 for the missing table.
    EXPECT_NE(err.find("Query failed (SELECT `name`, `value` FROM `cl_settings` AS `settings` WHERE "), std::string::npos)
        << err;
    EXPECT_NE(err.find("): Error 1146: "), std::string::npos) << err;
}

// The cluster key pass phrase, encrypted by the openssl command line.
class ClSecret : public ClSettings {
protected:
    // One key record serves the whole suite and is released after its last test. key_ encrypts the
    // stored values.
    static void SetUpTestSuite() { key_ = std::make_unique<bvtest::KeyRecord>(); }
    static void TearDownTestSuite() { key_.reset(); }
    static std::unique_ptr<bvtest::KeyRecord> key_;
};
// Definition of the static key shared by ClSecret and ClSecretCases.
std::unique_ptr<bvtest::KeyRecord> ClSecret::key_;

TEST_F(ClSecret, PassPhraseIsDecryptedAndNeverTraced) {
    const std::string pass = "cluster-pass-" + bvtest::text_of(20, 'k');
    // Stored encrypted under node_eskp; the loader must decrypt it into node_skeypass.
    db_.setting("node_eskp", key_->encrypt(pass));
    std::string err = load();
    EXPECT_EQ(rc_, 0);
    EXPECT_EQ(std::string(c_.node_skeypass), pass);
    EXPECT_NE(err.find("node_skeypass = ********\n"), std::string::npos) << err;
    // Neither the pass phrase nor the database password appears in the trace.
    EXPECT_EQ(bvtest::leaked(err, {pass, my_config.db_pass}), std::vector<std::string>{});
}

struct SecretCase {
    const char *name;
    // the node_eskp rows: a plain text to encrypt ("enc:" prefix), a raw
    // stored value, or NULL
    std::vector<std::optional<std::string>> rows;
    std::string expect;        // node_skeypass afterwards
    std::vector<std::string> lines;  // lines on standard error
};

void PrintTo(const SecretCase &c, std::ostream *os) { *os << c.name; }

class ClSecretCases : public ClSecret, public ::testing::WithParamInterface<SecretCase> {};

TEST_P(ClSecretCases, Rows) {
    std::vector<std::string> plain;
    for (const auto &r : GetParam().rows) {
        // A value starting with enc: is encrypted with the suite key, and its plain text is kept
        // for the leak check. Anything else, NULL included, is stored as given.
        if (r && r->rfind("enc:", 0) == 0) {
            plain.push_back(r->substr(4));
            db_.setting("node_eskp", key_->encrypt(r->substr(4)));
        } else {
            db_.setting("node_eskp", r);
        }
    }
    std::string err = load();
    // Decryption problems never fail the load.
    EXPECT_EQ(rc_, 0);
    EXPECT_EQ(std::string(c_.node_skeypass), GetParam().expect);
    // The lines must appear in this order, so two rows that do not decrypt need two ERROR lines.
    EXPECT_TRUE(bvtest::in_order(err, GetParam().lines));
    EXPECT_EQ(bvtest::leaked(err, plain), std::vector<std::string>{});
    // the rest of the record is loaded as usual
    EXPECT_STREQ(c_.node_su, "root");
}

// Each row that does not decrypt writes one ERROR 7210 line and keeps the last decrypted value; an
// empty or NULL value writes node_eskp empty instead. 214 bytes come back whole; 215 do not, and
// leave the pass phrase empty.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, ClSecretCases,
    ::testing::Values(
        SecretCase{"NotDecryptableWrites7210", {"bm67UYTuQ8jjoBXf"}, "", {"ERROR 7210\n"}},
        SecretCase{"EmptyIsReported", {""}, "", {"load_clsettings(): node_eskp empty\n"}},
        SecretCase{"NullIsReportedAsEmpty", {std::nullopt}, "", {"load_clsettings(): node_eskp empty\n"}},
        SecretCase{"OneBlockOf214BytesIsWhole", {"enc:" + chars(214, 'p')}, chars(214, 'p'), {}},
        SecretCase{"TwdFuxeymKzNlsKswOgcOimvg2652", {"enc:" + chars(215, 'p')}, "", {"ERROR 7210\n"}},
        SecretCase{"TheLastRowThatDecryptsWins", {"enc:first-pass", "garbage", "enc:second-pass", "garbage"},
                   "second-pass", {"ERROR 7210\n", "ERROR 7210\n"}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- connect_database_remote ----

std::string first_value(MYSQL *m, const std::string &q) {
    // Returns the first column of the first row as text. A failed query, a result with no row and
    // a NULL value each give a marker text instead, so a failed comparison shows which one
    // happened.
    if (mysql_query(m, q.c_str()) != 0) return "query failed: " + std::string(mysql_error(m));
    MYSQL_RES *r = mysql_store_result(m);
    std::string v = "(no row)";
    if (MYSQL_ROW row = r ? mysql_fetch_row(r) : nullptr) v = row[0] ? row[0] : "(null)";
    if (r) mysql_free_result(r);
    return v;
}

// Each test has a ClusterPair with the shared peer. m_ is closed only after a successful connect,
// and rc_ starts at -2 so a missing call shows.
class RemoteConnect : public ::testing::Test {
protected:
    bvtest::ClusterPair pair_{bvtest::peer_server()};
    MYSQL m_;
    int rc_ = -2;

    std::string connect(const std::string &host, int port) {
        // Returns the trace written while connecting to host and port.
        return capture_stderr([&] { rc_ = connect_database_remote(&m_, host.c_str(), port); });
    }
};

class RemoteHosts : public RemoteConnect, public ::testing::WithParamInterface<const char *> {};

// The local configuration reaches the main server through its socket; the
// peer is still reached over TCP, on its own port, with the local account
// and database name.
TEST_P(RemoteHosts, ReachesThePeerOverTcpWhateverTheLocalSocketAndPort) {
    // A local port of 1 shows that the peer's port comes from the argument, not from my_config.
    my_config.db_port = 1;
    const unsigned port = pair_.peer().port;
    std::string err = connect(GetParam(), static_cast<int>(port));
    ASSERT_EQ(rc_, 0) << err;
    // The server reached reports the peer's port, the local database name and a TCP connection,
    // for the name as well as the address.
    EXPECT_EQ(first_value(&m_, "SELECT @@port"), std::to_string(port));
    EXPECT_EQ(first_value(&m_, "SELECT DATABASE()"), pair_.db().name());
    EXPECT_NE(std::string(mysql_get_host_info(&m_)).find("TCP/IP"), std::string::npos) << mysql_get_host_info(&m_);
    mysql_close(&m_);
    std::string p = std::to_string(port);
    // A TCP probe, traced with timeout 5, comes before the database connect.
    EXPECT_TRUE(bvtest::in_order(
        err, {"FUNCTION connect_database_remote(*mysql, remote_dbhost, remote_dbport): " + std::string(GetParam()) +
                  ", " + p,
              "FUNCTION tcp_connect(*sockfd, host, port, timeout, ret): " + std::string(GetParam()) + ", " + p +
                  ", 5, 1"}));
    // No TLS option is set in this configuration.
    EXPECT_EQ(err.find("Set MySQL ssl"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Hosts, RemoteHosts, ::testing::Values("127.0.0.1", "localhost"),
                         [](const auto &info) { return std::string(info.param[0] == 'l' ? "Name" : "Address"); });

TEST_F(RemoteConnect, NothingListeningIsOtherNodeDown) {
    // A port with nothing listening, so the TCP probe is refused at once.
    int port = bvtest::refused_port("127.0.0.1");
    auto t = std::chrono::steady_clock::now();
    std::string err = connect("127.0.0.1", port);
    EXPECT_EQ(rc_, -1);
    // Under two seconds: the refusal ends the attempt without waiting for a timeout.
    EXPECT_LT(bvtest::seconds_since(t), 2.0);
    EXPECT_TRUE(bvtest::in_order(err, {"Could not connect", "Other node down"}));
    // The database connect is never tried after the probe fails.
    EXPECT_EQ(err.find("Failed to connect to remote database"), std::string::npos);
}

TEST_F(RemoteConnect, PeerDatabaseRefusingTheConnectionIsMinusOne) {
    // The peer is up but has no such database, so the failure comes from the database connect and
    // carries the server's message.
    SET(my_config.db_name, "no_such_database_here");
    std::string err = connect("127.0.0.1", static_cast<int>(pair_.peer().port));
    EXPECT_EQ(rc_, -1);
    EXPECT_NE(err.find("Failed to connect to remote database: Error: Unknown database 'no_such_database_here'\n"),
              std::string::npos)
        << err;
    // The password is not in the trace.
    EXPECT_EQ(bvtest::leaked(err, {my_config.db_pass}), std::vector<std::string>{});
}

// A TLS case: which of key, cert, CA file and CA directory are set, the encrypt flag, whether the
// connect must succeed, the lines expected in order, and the lines that must not appear.
struct RemoteTls {
    const char *name;
    bool key, cert, ca, capath;
    char encrypt;
    bool connects;                         // must connect (else: tries and fails)
    std::vector<const char *> lines;       // in this order
    std::vector<const char *> not_lines;
};

void PrintTo(const RemoteTls &c, std::ostream *os) { *os << c.name; }

class RemoteTlsCases : public RemoteConnect, public ::testing::WithParamInterface<RemoteTls> {};

// Neither warning ends with a line end of its own, which the test checks.
constexpr const char *kWarnKeyCert = "Encryption enabled but key and/or cert not specified";
constexpr const char *kWarnNone = "Encryption enabled but neither key and cert nor ca specified";

// The TLS server accepts only TLS connections.
TEST_P(RemoteTlsCases, OptionsWarningsAndOutcome) {
    const RemoteTls &c = GetParam();
    const auto &s = db_servers();
    // The mysql system database exists on the TLS server, which the test database does not.
    SET(my_config.db_name, "mysql");
    // 'y' turns TLS on; with 'n' no option is set.
    my_config.mysql_encrypt = c.encrypt;
    if (c.key) SET(my_config.ssl_key, s.client_key);
    if (c.cert) SET(my_config.ssl_cert, s.client_cert);
    if (c.ca) SET(my_config.ssl_ca, s.ca);
    if (c.capath) SET(my_config.ssl_capath, s.capath);
    std::string err = connect("127.0.0.1", static_cast<int>(s.tls_port));
    EXPECT_TRUE(bvtest::in_order(err, std::vector<std::string>(c.lines.begin(), c.lines.end())));
    for (const char *l : c.not_lines) EXPECT_EQ(err.find(l), std::string::npos) << "unexpected " << l << " in\n" << err;
    // a warning has no line end of its own and never stops the connection
    for (const char *w : {kWarnKeyCert, kWarnNone}) EXPECT_EQ(err.find(std::string(w) + "\n"), std::string::npos) << err;
    // A connecting case must succeed. Any other case must fail, with the remote-database error
    // line.
    if (c.connects) {
        ASSERT_EQ(rc_, 0) << err;
        EXPECT_NE(first_value(&m_, "SHOW SESSION STATUS LIKE 'Ssl_cipher'"), "") << "not encrypted";
        mysql_close(&m_);
    } else {
        EXPECT_EQ(rc_, -1);
        EXPECT_NE(err.find("Failed to connect to remote database: Error: "), std::string::npos) << err;
    }
}

// Only the CA-directory case and the key, cert and CA case connect without a warning. The key-only
// case fails in the client library. With TLS off, no option is set and the TLS server refuses.
INSTANTIATE_TEST_SUITE_P(
    Tls, RemoteTlsCases,
    ::testing::Values(
        RemoteTls{"OnlyCaFileWarnsAndConnects", false, false, true, false, 'y', true,
                  {"Set MySQL ssl_enforce\n", "Encryption enabled without key\n", "Encryption enabled without cert\n",
                   "Set MySQL ssl_ca\n", kWarnNone},
                  {kWarnKeyCert, "Set MySQL ssl_capath"}},
        RemoteTls{"OnlyCaDirectoryConnectsWithoutWarning", false, false, false, true, 'y', true,
                  {"Set MySQL ssl_enforce\n", "Set MySQL ssl_capath\n"}, {kWarnKeyCert, kWarnNone, "Set MySQL ssl_ca\n"}},
        // the client library itself then gives up on the key alone
        RemoteTls{"KeyWithoutCertificateWarnsAndStillTries", true, false, true, false, 'y', false,
                  {"Set MySQL ssl_key\n", "Encryption enabled without cert\n", kWarnKeyCert, "Set MySQL ssl_ca\n"},
                  {"Set MySQL ssl_cert"}},
        RemoteTls{"NothingConfiguredWarnsAndStillTries", false, false, false, false, 'y', true,
                  {"Set MySQL ssl_enforce\n", kWarnNone}, {kWarnKeyCert}},
        RemoteTls{"KeyCertificateAndCaConnectQuietly", true, true, true, false, 'y', true,
                  {"Set MySQL ssl_key\n", "Set MySQL ssl_cert\n", "Set MySQL ssl_ca\n"}, {kWarnKeyCert, kWarnNone}},
        RemoteTls{"TlsOffSetsNoOptionAndTheServerRefuses", true, true, true, true, 'n', false, {},
                  {"Set MySQL", kWarnKeyCert, kWarnNone}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- host key fingerprints ----

class Fingerprints : public ::testing::Test {
protected:
    // db_ refers to the pair's database. pair_ is declared first, so it is built before the
    // reference is taken.
    bvtest::ClusterPair pair_{bvtest::peer_server()};
    bvtest::TestDb &db_ = pair_.db();

    // The link is up and the peer answers, so anything replicated would
    // show there at once.
    void SetUp() override { db_.cluster(pair_.peer().port); }

    // Returns the named row's value, nullopt for a NULL value, or a text such as (0 rows) when not
    // exactly one row matches, so a missing or doubled row shows in the comparison.
    std::optional<std::string> setting(const std::string &name) {
        bvtest::Rows r = db_.rows("SELECT `value` FROM `cl_settings` WHERE `name`='" + name + "'");
        if (r.size() != 1) return std::string("(" + std::to_string(r.size()) + " rows)");
        return r[0][0];
    }
};

struct NodeFp {
    const char *name;
    // fn is add_local_fingerprint or add_remote_fingerprint. row is the setting it writes; other
    // is the one it must not touch.
    int (*fn)(const char *);
    const char *row, *other;
};

void PrintTo(const NodeFp &c, std::ostream *os) { *os << c.name; }

class NodeFingerprints : public Fingerprints, public ::testing::WithParamInterface<NodeFp> {};

// The fingerprint holds a single quote, a backslash and a double quote, each escaped with a
// backslash in the traced UPDATE. The peer's settings and the queue stay as they were, even though
// the link is up.
TEST_P(NodeFingerprints, StoredHereOnlyAndNeverReplicated) {
    const NodeFp &f = GetParam();
    db_.set_setting(f.row, "old");
    db_.set_setting(f.other, "other");
    const std::vector<std::string> peer_before = pair_.peer_settings();
    const std::string fp = "SHA256:ab'c\\d\"e";
    int rc = -2;
    std::string err = capture_stderr([&] { rc = f.fn(fp.c_str()); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(setting(f.row), fp);
    EXPECT_EQ(setting(f.other), "other");
    EXPECT_TRUE(bvtest::in_order(
        err, {std::string("FUNCTION ") + f.name + "(fingerprint): " + fp,
              std::string(f.name) + "(): Query: UPDATE `cl_settings` SET `value`='SHA256:ab\\'c\\\\d\\\"e' WHERE `name`='" +
                  f.row + "'"}));
    EXPECT_EQ(err.find("update_remote"), std::string::npos) << err;
    EXPECT_EQ(pair_.peer_settings(), peer_before);
    EXPECT_EQ(db_.queue(), std::vector<std::string>{});
}

// With no row, the UPDATE matches nothing: the result is still 0 and no row is inserted.
TEST_P(NodeFingerprints, MissingRowIsSuccessAndStoresNothing) {
    int rc = -2;
    capture_stderr([&] { rc = GetParam().fn("SHA256:new"); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(db_.value("SELECT COUNT(*) FROM `cl_settings` WHERE `name`='" + std::string(GetParam().row) + "'"), "0");
}

// The connect error is reported and -1 is returned in this process rather than an exit, and no
// statement is traced.
TEST_P(NodeFingerprints, DatabaseDownIsMinusOneAndTheProcessGoesOn) {
    SET(my_config.db_socket, "/nonexistent/brivane-test.sock");
    int rc = -2;
    std::string err = capture_stderr([&] { rc = GetParam().fn("SHA256:new"); });
    EXPECT_EQ(rc, -1);
    EXPECT_NE(err.find("Failed to connect to database: Error: "), std::string::npos) << err;
    EXPECT_EQ(err.find("Query: "), std::string::npos) << err;
}

// The dropped table makes the UPDATE fail with error 1146, and the function returns -1.
TEST_P(NodeFingerprints, FailedStatementIsMinusOne) {
    db_.sql("DROP TABLE `cl_settings`");
    int rc = -2;
    std::string err = capture_stderr([&] { rc = GetParam().fn("SHA256:new"); });
    EXPECT_EQ(rc, -1);
    EXPECT_NE(err.find("Query failed (UPDATE `cl_settings` SET `value`='SHA256:new' WHERE `name`='" +
                       std::string(GetParam().row) + "'): Error 1146: "),
              std::string::npos)
        << err;
}

// Each function is run against its own row, with the other function's row as the one that must not
// change.
INSTANTIATE_TEST_SUITE_P(Nodes, NodeFingerprints,
                         ::testing::Values(NodeFp{"add_local_fingerprint", add_local_fingerprint, "local_fp", "remote_fp"},
                                           NodeFp{"add_remote_fingerprint", add_remote_fingerprint, "remote_fp",
                                                  "local_fp"}),
                         [](const auto &info) { return std::string(info.param.name); });

class ServerFingerprint : public Fingerprints {
protected:
    SERVER server_{};

    // The same server row, id 7, is put on both nodes so that an update reaching the peer shows
    // there. The record's name appears in the trace, and its fingerprint differs from the stored
    // one.
    void SetUp() override {
        Fingerprints::SetUp();
        const std::string row = "INSERT INTO `cl_servers` (`id`, `name`, `fingerprint`) VALUES (7, 'web1', 'old')";
        db_.sql(row);
        db_.sql_on(pair_.peer(), row);
        server_.id = 7;
        SET(server_.name, "web1");
        SET(server_.fingerprint, "record-fp");
    }

    // The fingerprint of server id on s, or locally when s is null. (no row) and (null) mark the
    // other results.
    std::string fp_on(const bvtest::Server *s, int id = 7) {
        std::string q = "SELECT `fingerprint` FROM `cl_servers` WHERE `id`=" + std::to_string(id);
        bvtest::Rows r = s ? db_.rows_on(*s, q) : db_.rows(q);
        return r.empty() ? "(no row)" : r[0][0].value_or("(null)");
    }
};

TEST_F(ServerFingerprint, StoredHereAndOnThePeer) {
    // The text holds a single quote, which the UPDATE must escape.
    std::string err = capture_stderr([&] { add_fingerprint(&server_, "SHA256:it's"); });
    EXPECT_EQ(fp_on(nullptr), "SHA256:it's");
    EXPECT_EQ(fp_on(&pair_.peer()), "SHA256:it's");
    EXPECT_STREQ(server_.fingerprint, "record-fp");  // the record is only read
    // The id is written as a quoted string, and the same statement is passed to update_remote.
    const std::string stmt = "UPDATE `cl_servers` SET `fingerprint`='SHA256:it\\'s' WHERE `id`='7'";
    EXPECT_TRUE(bvtest::in_order(err, {"FUNCTION add_fingerprint(server, fingerprint): web1, SHA256:it's",
                                       "add_fingerprint(): Query: " + stmt, "FUNCTION update_remote(query): " + stmt,
                                       "Updated remote db"}));
    EXPECT_EQ(db_.queue(), std::vector<std::string>{});
}

TEST_F(ServerFingerprint, UnknownServerChangesNothingHereAndIsStillReplicated) {
    db_.cluster(pair_.peer().port, 'N');  // the link is down: the statement queues
    server_.id = 999;
    capture_stderr([&] { add_fingerprint(&server_, "SHA256:x"); });
    EXPECT_EQ(fp_on(nullptr), "old");
    // The statement is queued even though it matched no row here.
    EXPECT_EQ(db_.queue(), std::vector<std::string>{"UPDATE `cl_servers` SET `fingerprint`='SHA256:x' WHERE `id`='999'"});
    EXPECT_EQ(fp_on(&pair_.peer()), "old");
}

TEST_F(ServerFingerprint, NoPeerConfiguredUpdatesHereAndSaysSo) {
    // With an empty remote_ip the update is made here only, a line says so, and nothing is queued.
    db_.set_setting("remote_ip", "");
    std::string err = capture_stderr([&] { add_fingerprint(&server_, "SHA256:y"); });
    EXPECT_EQ(fp_on(nullptr), "SHA256:y");
    EXPECT_EQ(fp_on(&pair_.peer()), "old");
    EXPECT_NE(err.find("Cannot get remote_ip\n"), std::string::npos) << err;
    EXPECT_EQ(db_.queue(), std::vector<std::string>{});
}

TEST_F(ServerFingerprint, FailuresEndTheProcessAndReplicateNothing) {
    // A way to make add_fingerprint fail, and the error line it must then write.
    struct Fault {
        const char *name;
        std::function<void()> make;
        const char *line;
    };
    const Fault faults[] = {
        {"database down", [] { SET(my_config.db_socket, "/nonexistent/brivane-test.sock"); },
         "Failed to connect to database: Error: "},
        {"statement fails", [&] { db_.sql("DROP TABLE `cl_servers`"); },
         "Query failed (UPDATE `cl_servers` SET `fingerprint`='SHA256:z' WHERE `id`='7'): Error 1146: "},
    };
    for (const Fault &f : faults) {
        SCOPED_TRACE(f.name);
        // Restores my_config on each round, because the first fault changed its socket in this
        // process.
        db_.fill_config(my_config);
        // The fault is made in the parent, before the child starts.
        f.make();
        // Runs in a child because these failures end the process.
        bvtest::Result r = bvtest::run_child([&] { add_fingerprint(&server_, "SHA256:z"); });
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(kGeneral), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(f.line), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("update_remote"), std::string::npos) << r.err;
        // The peer keeps its old value after either fault.
        EXPECT_EQ(fp_on(&pair_.peer()), "old");
    }
}

}  // namespace
