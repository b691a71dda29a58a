// The database connection and the statement helper, against the throwaway
// MariaDB servers (a plain one and one that accepts only TLS).
#include <gtest/gtest.h>
#include <mysql.h>

#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "brivane/libbvl.h"
#include "internal/dbquery.h"
#include "support/db.h"
#include "support/process.h"

namespace {

using bvtest::capture_stderr;
using bvtest::db_servers;

// Printed to stdout whenever a connection failure ends the process.
constexpr const char *kGeneral = "An error occurred. Please contact administrator.";

// The session variable of an open connection, or "" when it has none.
std::string session_status(MYSQL *m, const char *name) {
    // SHOW SESSION STATUS gives name and value columns, so the value is column 1. A variable with
    // no row gives "", while a failed query gives a non-empty error text.
    std::string q = std::string("SHOW SESSION STATUS LIKE '") + name + "'";
    if (mysql_query(m, q.c_str()) != 0) return "query failed: " + std::string(mysql_error(m));
    MYSQL_RES *r = mysql_store_result(m);
    std::string v;
    if (MYSQL_ROW row = r ? mysql_fetch_row(r) : nullptr) v = row[1] ? row[1] : "";
    if (r) mysql_free_result(r);
    return v;
}

std::string first_value(MYSQL *m, const std::string &q) {
    if (mysql_query(m, q.c_str()) != 0) return "query failed: " + std::string(mysql_error(m));
    MYSQL_RES *r = mysql_store_result(m);
    // The markers "(no row)" and "(null)" can't be mistaken for real values such as a database
    // name or a count.
    std::string v = "(no row)";
    if (MYSQL_ROW row = r ? mysql_fetch_row(r) : nullptr) v = row[0] ? row[0] : "(null)";
    if (r) mysql_free_result(r);
    return v;
}

// snprintf cuts the value to the field size and always ends it with a terminator.
void set(char *field, std::size_t size, const std::string &v) { std::snprintf(field, size, "%s", v.c_str()); }
// sizeof gives the buffer size only when field is an array, so SET works only on the char-array
// members of my_config.
#define SET(field, v) set(field, sizeof field, v)

class Connect : public ::testing::Test {
protected:
    bvtest::TestDb db_;
    // Every connection below reads the global my_config, which starts from the test database's
    // settings.
    void SetUp() override { db_.fill_config(my_config); }

    // my_config for the TLS server over TCP, with TLS on and nothing else set.
    void use_tls_server() {
        const auto &s = db_servers();
        // With the socket cleared, the connection goes over TCP to the TLS-only server; TLS is on,
        // and every TLS file setting is left as fill_config set it.
        my_config.db_socket[0] = '\0';
        SET(my_config.db_host, "127.0.0.1");
        my_config.db_port = s.tls_port;
        SET(my_config.db_name, "mysql");
        my_config.mysql_encrypt = 'y';
    }
};

TEST_F(Connect, SocketPathIsUsedWithPortZero) {
    // Nothing listens on port 1, so a successful connection proves the socket path took priority.
    my_config.db_port = 1;  // nothing listens there: only the socket can work
    MYSQL m;
    // An ASSERT inside the lambda returns only from the lambda, so the host check below still runs
    // after a failed connect.
    std::string err = capture_stderr([&] { ASSERT_EQ(connect_database(&m, 1), 0); });
    EXPECT_NE(err.find("FUNCTION connect_database(*mysql, ret): 1\n"), std::string::npos) << err;
    EXPECT_STREQ(mysql_get_host_info(&m), "Localhost via UNIX socket");
    EXPECT_EQ(first_value(&m, "SELECT DATABASE()"), db_.name());
    mysql_close(&m);
}

TEST_F(Connect, PortIsUsedWithoutSocket) {
    my_config.db_socket[0] = '\0';
    SET(my_config.db_host, "127.0.0.1");
    my_config.db_port = db_servers().main_port;
    MYSQL m;
    ASSERT_EQ(connect_database(&m, 1), 0);
    EXPECT_NE(std::string(mysql_get_host_info(&m)).find("TCP/IP"), std::string::npos);
    mysql_close(&m);
}

struct TlsCase {
    const char *name;
    // Each flag decides whether that TLS setting is filled from the server's test files before
    // connecting.
    bool key, cert, ca, capath, verify, cipher;
    const char *refusal;                   // null: connects
    std::vector<const char *> lines;       // trace lines that must appear
    std::vector<const char *> not_lines;   // and must not
};

// Test names show the case, not its bytes.
void PrintTo(const TlsCase &c, std::ostream *os) { *os << c.name; }

class TlsConnect : public Connect, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(TlsConnect, OptionsAndOutcome) {
    const TlsCase &c = GetParam();
    const auto &s = db_servers();
    use_tls_server();
    if (c.key) SET(my_config.ssl_key, s.client_key);
    if (c.cert) SET(my_config.ssl_cert, s.client_cert);
    if (c.ca) SET(my_config.ssl_ca, s.ca);
    if (c.capath) SET(my_config.ssl_capath, s.capath);
    // A colon-separated cipher list, applied only when cipher is set.
    if (c.cipher) SET(my_config.ssl_cipher, "ECDHE-RSA-AES256-GCM-SHA384:TLS_AES_256_GCM_SHA384");
    // Always written as 'y' or 'n', so a value left by an earlier case can't carry over.
    my_config.ssl_verify = c.verify ? 'y' : 'n';

    MYSQL m;
    // Starts at -2 so that a call that never returned can be told apart from the -1 a refused
    // connection gives.
    int rc = -2;
    std::string err = capture_stderr([&] { rc = connect_database(&m, 1); });
    for (const char *l : c.lines) EXPECT_NE(err.find(l), std::string::npos) << "missing " << l << " in\n" << err;
    for (const char *l : c.not_lines) EXPECT_EQ(err.find(l), std::string::npos) << "unexpected " << l << " in\n" << err;
    if (c.refusal) {
        EXPECT_EQ(rc, -1);
        EXPECT_NE(err.find(std::string("Failed to connect to database: Error: ") + c.refusal + "\n"), std::string::npos)
            << err;
    } else {
        ASSERT_EQ(rc, 0) << err;
        // A non-empty Ssl_cipher session value means the connection really is encrypted.
        EXPECT_NE(session_status(&m, "Ssl_cipher"), "") << "the connection is not encrypted";
        mysql_close(&m);
    }
}

// Taken together, the cases show the order of checks. ssl_enforce is set first, then key and cert,
// and having only one of the two is refused before any CA setting is made. A CA file alone
// connects, with notes that key and cert are missing. A CA directory alone is refused without
// being set.
INSTANTIATE_TEST_SUITE_P(
    Cases, TlsConnect,
    ::testing::Values(
        TlsCase{"KeyAndCertWithoutCa", true, true, false, false, false, false, nullptr,
                {"Set MySQL ssl_enforce\n", "Set MySQL ssl_key\n", "Set MySQL ssl_cert\n"},
                {"Set MySQL ssl_ca\n", "Set MySQL ssl_verify_server_cert\n", "without"}},
        TlsCase{"CaFileOnly", false, false, true, false, false, false, nullptr,
                {"Set MySQL ssl_enforce\n", "Encryption enabled without key\n", "Encryption enabled without cert\n",
                 "Set MySQL ssl_ca\n"},
                {"Set MySQL ssl_key\n", "Set MySQL ssl_cert\n"}},
        TlsCase{"CaFileAndVerifiedServer", false, false, true, false, true, false, nullptr,
                {"Set MySQL ssl_verify_server_cert\n", "Set MySQL ssl_ca\n"},
                {}},
        TlsCase{"EverythingSet", true, true, true, true, true, true, nullptr,
                {"Set MySQL ssl_enforce\n", "Set MySQL ssl_verify_server_cert\n", "Set MySQL ssl_key\n",
                 "Set MySQL ssl_cert\n", "Set MySQL ssl_ca\n", "Set MySQL ssl_capath\n", "Set MySQL ssl_cipher\n"},
                {}},
        TlsCase{"CaDirectoryOnlyIsRefused", false, false, false, true, false, false,
                "Encryption enabled but neither key and cert nor ca specified",
                {"Set MySQL ssl_enforce\n"},
                {"Set MySQL ssl_capath\n"}},
        TlsCase{"KeyWithoutCertIsRefusedBeforeTheCa", true, false, true, false, false, false,
                "Encryption enabled but key and/or cert not specified",
                {"Set MySQL ssl_key\n", "Encryption enabled without cert\n"},
                {"Set MySQL ssl_ca\n", "neither"}},
        TlsCase{"CertWithoutKeyIsRefused", false, true, true, true, false, false,
                "Encryption enabled but key and/or cert not specified",
                {"Encryption enabled without key\n", "Set MySQL ssl_cert\n"},
                {"Set MySQL ssl_ca\n", "Set MySQL ssl_capath\n"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Connect, TlsOffIgnoresEveryTlsSetting) {
    const auto &s = db_servers();
    SET(my_config.ssl_key, s.client_key);
    SET(my_config.ssl_cert, s.client_cert);
    SET(my_config.ssl_ca, s.ca);
    SET(my_config.ssl_capath, s.capath);
    // The cipher name would fail if it were applied, so a successful connection shows that no TLS
    // setting was used.
    SET(my_config.ssl_cipher, "NO-SUCH-CIPHER");
    my_config.ssl_verify = 'y';
    my_config.mysql_encrypt = 'n';
    // Over TCP, where TLS could be used if any option were set.
    my_config.db_socket[0] = '\0';
    SET(my_config.db_host, "127.0.0.1");
    my_config.db_port = s.main_port;
    MYSQL m;
    int rc = -2;
    std::string err = capture_stderr([&] { rc = connect_database(&m, 1); });
    ASSERT_EQ(rc, 0) << err;
    EXPECT_EQ(err.find("Set MySQL"), std::string::npos) << err;
    EXPECT_EQ(err.find("Encryption enabled"), std::string::npos) << err;
    EXPECT_EQ(session_status(&m, "Ssl_cipher"), "");
    mysql_close(&m);
}

TEST_F(Connect, TlsServerRefusesAPlainConnection) {
    use_tls_server();
    // With TLS off, the server that accepts only TLS refuses the connection, and ret 1 lets the
    // call return -1.
    my_config.mysql_encrypt = 'n';
    MYSQL m;
    int rc = -2;
    std::string err = capture_stderr([&] { rc = connect_database(&m, 1); });
    EXPECT_EQ(rc, -1);
    EXPECT_NE(err.find("Failed to connect to database: Error: "), std::string::npos) << err;
}

TEST_F(Connect, WrongPasswordReturnsWithRetOne) {
    SET(my_config.db_pass, "not-the-password");
    // Run in a child so that an unexpected exit can't end the test runner; status 0 shows the
    // child returned normally.
    auto r = bvtest::run_child([] {
        MYSQL m;
        std::printf("rc=%d\n", connect_database(&m, 1));
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "rc=-1\n");
    EXPECT_NE(r.err.find("Failed to connect to database: Error: Access denied for user"), std::string::npos) << r.err;
    // The wrong password must not appear anywhere in the failure trace.
    EXPECT_EQ(r.err.find("not-the-password"), std::string::npos) << "the password reached the trace";
}

TEST_F(Connect, WrongPasswordEndsTheProcessWithRetZero) {
    SET(my_config.db_pass, "not-the-password");
    auto r = bvtest::run_child([] {
        MYSQL m;
        // With ret 0 a failed connect ends the process with status 1, so the printf after it never
        // runs.
        connect_database(&m, 0);
        std::printf("returned\n");
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("returned"), std::string::npos);
    EXPECT_NE(r.out.find(std::string("\r\n") + kGeneral + "\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Failed to connect to database: Error: Access denied for user"), std::string::npos) << r.err;
}

TEST_F(Connect, ServerDownReturnsWithRetOne) {
    // No such socket file exists, so the connect fails and ret 1 makes the call return -1.
    SET(my_config.db_socket, db_servers().dir + "/no-such.sock");
    MYSQL m;
    int rc = -2;
    std::string err = capture_stderr([&] { rc = connect_database(&m, 1); });
    EXPECT_EQ(rc, -1);
    EXPECT_NE(err.find("Failed to connect to database: Error: Can't connect"), std::string::npos) << err;
}

// ---- the statement helper ----

class Helper : public Connect {
protected:
    void SetUp() override {
        Connect::SetUp();
        // db_.table() gives the prefixed name. The statement tests write `%sitems` with
        // bv::prefix(), and their traces show bv_items.
        db_.sql("CREATE TABLE `" + db_.table("items") + "` (`id` INT AUTO_INCREMENT PRIMARY KEY, `v` TEXT NULL)");
    }
    std::string count() { return value("SELECT COUNT(*) FROM `" + db_.table("items") + "`"); }
    // Opens a new connection with ret 0 for each call, so a failed connect ends the process;
    // gone() below calls it over and over.
    std::string value(const std::string &q) {
        MYSQL m;
        connect_database(&m, 0);
        std::string v = first_value(&m, q);
        mysql_close(&m);
        return v;
    }
};

TEST_F(Helper, EscapedTextArrivesUnchanged) {
    // The text holds a single quote, a double quote, a backslash, a backtick and a semicolon;
    // escaping must deliver every one of them to the column unchanged.
    const std::string tricky = "it's a \"quote\", a back\\slash, a ` and '; DROP TABLE x; --";
    std::string err = capture_stderr([&] {
        bv::Db db(1);
        ASSERT_TRUE(db);
        bv::Statement st(db, "add_item");
        st.add("INSERT INTO `%sitems` (`v`) VALUES ('", bv::prefix());
        st.escape(tricky.c_str());
        st.add("')");
        ASSERT_FALSE(st.refused());
        EXPECT_EQ(db.exec(st), bv::Status::Ok);
        // The table is new, so the first insert gets id 1.
        EXPECT_EQ(db.insert_id(), 1u);
    });
    EXPECT_NE(err.find("add_item(): Query: INSERT INTO `bv_items` (`v`) VALUES ('it\\'s a"), std::string::npos) << err;
    EXPECT_EQ(value("SELECT `v` FROM `" + db_.table("items") + "` WHERE `id`=1"), tricky);
}

TEST_F(Helper, RowsStreamAndNullIsANullPointer) {
    db_.sql("INSERT INTO `" + db_.table("items") + "` (`v`) VALUES ('a'), (NULL), ('c')");
    std::vector<std::string> seen;
    bv::Db db(0);
    bv::Statement st(db, "list_items");
    st.add("SELECT `id`, `v` FROM `%sitems` ORDER BY `id`", bv::prefix());
    bv::Rows rows;
    ASSERT_EQ(db.query(st, rows), bv::Status::Ok);
    EXPECT_EQ(rows.fields(), 2u);
    while (MYSQL_ROW row = rows.next()) seen.push_back(row[1] ? row[1] : "<null>");
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "<null>", "c"}));
    // col() turns a null column into "" for callers that need a string.
    EXPECT_STREQ(bv::col(nullptr), "");
}

TEST_F(Helper, WholeResultCanBeCounted) {
    db_.sql("INSERT INTO `" + db_.table("items") + "` (`v`) VALUES ('a'), ('b'), ('c'), ('d')");
    bv::Db db(0);
    bv::Statement st(db, "count_items");
    st.add("SELECT `v` FROM `%sitems` WHERE `v` <> 'b'", bv::prefix());
    bv::Rows rows;
    // Fetch::Whole gets the full result first, so the row count is known before any row is read;
    // three values are not 'b'.
    ASSERT_EQ(db.query(st, rows, bv::Report::Catalogue, bv::Fetch::Whole), bv::Status::Ok);
    EXPECT_EQ(rows.count(), 3u);
    int n = 0;
    while (rows.next()) ++n;
    EXPECT_EQ(n, 3);
}

TEST_F(Helper, StatementThatDoesNotFitIsRefusedAndNeverSent) {
    // QUERY_LEN characters can never fit, since a whole statement holds at most QUERY_LEN - 1, as
    // a later test shows.
    std::string big(QUERY_LEN, 'x');
    std::string err = capture_stderr([&] {
        bv::Db db(1);
        ASSERT_TRUE(db);
        bv::Statement st(db, "add_item");
        EXPECT_TRUE(st.add("INSERT INTO `%sitems` (`v`) VALUES ('", bv::prefix()));
        EXPECT_FALSE(st.add("%s", big.c_str()));
        // Once refused, the statement stays refused: every later append returns false and adds
        // nothing.
        EXPECT_FALSE(st.add("')"));  // later appends are ignored
        EXPECT_TRUE(st.refused());
        EXPECT_EQ(db.exec(st), bv::Status::Refused);
        bv::Rows rows;
        EXPECT_EQ(db.query(st, rows), bv::Status::Refused);
        EXPECT_FALSE(rows);
    });
    EXPECT_NE(err.find("add_item(): Statement too long ("), std::string::npos) << err;
    // The refusal is reported only once, however many appends or runs follow it.
    EXPECT_EQ(err.find("Statement too long", err.find("Statement too long") + 1), std::string::npos)
        << "reported more than once";
    EXPECT_EQ(err.find("Query:"), std::string::npos) << "a refused statement was run";
    // Nothing reached the server, so the table is still empty.
    EXPECT_EQ(count(), "0");
}

// The refusal is exact: a text is refused only when what it escapes to does
// not fit, however much it grows in escaping. Each text is made to escape to
// exactly the room that is left (it fits) or to one byte more (it does not),
// with characters that escape to themselves, two-byte characters, and quotes
// that escape to twice their length.
TEST_F(Helper, EscapedTextIsRefusedExactlyWhenItDoesNotFit) {
    const std::string head = "INSERT INTO `" + db_.table("items") + "` (`v`) VALUES ('";
    // Counts the room left for the escaped text, given that a whole statement holds QUERY_LEN - 1
    // characters.
    const std::size_t room = QUERY_LEN - 1 - head.size();  // for the escaped text
    // Repetitions of unit (escaping to `grows` bytes each) after a filler of
    // plain letters, so that the text escapes to exactly n bytes.
    auto escaping_to = [](std::size_t n, const std::string &unit, std::size_t grows) {
        // For example n=7 with quotes (each escaping to 2 bytes) gives "a" plus three quotes,
        // which escape to 1 + 6 = 7 bytes.
        std::string t(n % grows, 'a');
        for (std::size_t i = 0; i < n / grows; ++i) t += unit;
        return t;
    };
    struct Unit {
        const char *name;
        std::string unit;
        std::size_t grows;
    };
    // The letter and the two-byte character escape to themselves; a quote escapes to a backslash
    // and the quote.
    const Unit units[] = {{"letters", "b", 1}, {"two-byte characters", "\xc3\xa9", 2}, {"quotes", "'", 2}};
    for (const Unit &u : units) {
        // Room minus 2 and room exactly both fit, and room plus 1 does not, for every kind of
        // unit.
        for (std::size_t escaped : {room - 2, room, room + 1}) {
            SCOPED_TRACE(std::string(u.name) + ", escaping to " + std::to_string(escaped) + " bytes, room " +
                         std::to_string(room));
            const std::string text = escaping_to(escaped, u.unit, u.grows);
            const bool fits = escaped <= room;
            std::size_t length = 0;
            std::string err = capture_stderr([&] {
                bv::Db db(1);
                ASSERT_TRUE(db);
                bv::Statement st(db, "add_item");
                ASSERT_TRUE(st.add("%s", head.c_str()));
                EXPECT_EQ(st.escape(text.c_str()), fits);
                EXPECT_EQ(st.refused(), !fits);
                EXPECT_EQ(std::strlen(st.text()), st.length());
                length = st.length();
            });
            // A refused escape leaves no partial text behind: the length goes back to just the
            // head.
            EXPECT_EQ(length, fits ? head.size() + escaped : head.size());
            if (fits) {
                EXPECT_EQ(err.find("Statement too long"), std::string::npos) << err.substr(0, 300);
            } else {
                EXPECT_NE(err.find("add_item(): Statement too long (" + std::to_string(QUERY_LEN) +
                                   " bytes), refused\n"),
                          std::string::npos)
                    << err.substr(0, 300);
            }
        }
    }

    // A whole statement of exactly QUERY_LEN - 1 characters runs and stores
    // its value; one more and it is refused and never sent.
    const std::string stored = escaping_to(room - 2, "'", 2);  // the closing "')" takes the last two
    for (const std::string &text : {stored, "'" + stored}) {
        const bool fits = text == stored;
        std::string err = capture_stderr([&] {
            bv::Db db(1);
            ASSERT_TRUE(db);
            bv::Statement st(db, "add_item");
            st.add("%s", head.c_str());
            st.escape(text.c_str());
            st.add("')");
            EXPECT_EQ(st.refused(), !fits);
            if (fits) {
                EXPECT_EQ(st.length(), static_cast<std::size_t>(QUERY_LEN - 1));
            }
            EXPECT_EQ(db.exec(st), fits ? bv::Status::Ok : bv::Status::Refused);
        });
        EXPECT_EQ(err.find("Query:") != std::string::npos, fits) << err.substr(0, 300);
    }
    // Only the statement that fits was stored, and it reads back with its quotes unescaped.
    EXPECT_EQ(count(), "1");
    EXPECT_EQ(db_.value("SELECT `v` FROM `" + db_.table("items") + "`"), stored);

    // Far over: refused before any escaping, the statement as it was.
    std::string err = capture_stderr([&] {
        bv::Db db(1);
        ASSERT_TRUE(db);
        bv::Statement st(db, "add_item");
        st.add("%s", head.c_str());
        // However large the input is, the length is unchanged afterwards, so nothing was added.
        EXPECT_FALSE(st.escape(std::string(10 * QUERY_LEN, '\'').c_str()));
        EXPECT_EQ(st.length(), head.size());
        EXPECT_EQ(db.exec(st), bv::Status::Refused);
    });
    EXPECT_NE(err.find("add_item(): Statement too long ("), std::string::npos) << err.substr(0, 300);
}

TEST_F(Helper, FailedStatementReportsTheCatalogueMessage) {
    std::string err = capture_stderr([&] {
        bv::Db db(1);
        ASSERT_TRUE(db);
        bv::Statement st(db, "load_missing");
        // Report::Catalogue is the default, and it prints its own "Query failed" line with the
        // server's error number and text.
        st.add("SELECT `x` FROM `%smissing`", bv::prefix());
        bv::Rows rows;
        EXPECT_EQ(db.query(st, rows), bv::Status::QueryFailed);
        EXPECT_EQ(db.errnum(), 1146u);
    });
    EXPECT_NE(err.find("load_missing(): Query: SELECT `x` FROM `bv_missing`\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Query failed (SELECT `x` FROM `bv_missing`): Error 1146: Table '" + db_.name() +
                       ".bv_missing' doesn't exist\n"),
              std::string::npos)
        << err;
}

TEST_F(Helper, StatementWithoutRowsGivesResultFailed) {
    std::string err = capture_stderr([&] {
        bv::Db db(1);
        ASSERT_TRUE(db);
        bv::Statement st(db, "load_nothing");
        // DO runs but returns no result set, so the query gives ResultFailed with error number 0
        // and empty error text.
        st.add("DO 1");
        bv::Rows rows;
        EXPECT_EQ(db.query(st, rows), bv::Status::ResultFailed);
        EXPECT_FALSE(rows);
    });
    EXPECT_NE(err.find("Result failed (DO 1): Error 0: \n"), std::string::npos) << err;
}

TEST_F(Helper, CallerReportsItsOwnWording) {
    std::string err = capture_stderr([&] {
        bv::Db db(1);
        ASSERT_TRUE(db);
        bv::Statement st(db, "get_server_by_ip(addl_ips)");
        st.add("SELECT `x` FROM `%smissing`", bv::prefix());
        bv::Rows rows;
        // With Report::Caller, the helper still traces the query under the caller's label but
        // leaves out its own "Query failed" line.
        EXPECT_EQ(db.query(st, rows, bv::Report::Caller), bv::Status::QueryFailed);
    });
    EXPECT_NE(err.find("get_server_by_ip(addl_ips): Query: SELECT"), std::string::npos) << err;
    EXPECT_EQ(err.find("Query failed"), std::string::npos) << err;
}

TEST_F(Helper, ExitFailedClosesAndEndsWithTheGeneralMessage) {
    auto r = bvtest::run_child([] {
        bv::Db db(0);
        // Ends the child with status 1 and the general message on stdout.
        db.exit_failed();
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(kGeneral), std::string::npos);
}

// The connection of an operation is gone once the operation returns, on the
// failure path too.
TEST_F(Helper, ConnectionIsClosedOnEveryPath) {
    auto gone = [&](const std::string &id) {
        // Polls up to 50 times, 50 ms apart, because the server may drop a closed connection's
        // thread a little after the client closes it.
        for (int i = 0; i < 50; ++i) {
            if (value("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID=" + id) == "0") return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    std::string ok_id, failed_id;
    capture_stderr([&] {
        {
            bv::Db db(0);
            ok_id = std::to_string(mysql_thread_id(db.handle()));
            bv::Statement st(db, "t");
            st.add("SELECT 1");
            bv::Rows rows;
            ASSERT_EQ(db.query(st, rows), bv::Status::Ok);
            // rows left unread: the owners still release everything
        }
        {
            bv::Db db(0);
            failed_id = std::to_string(mysql_thread_id(db.handle()));
            bv::Statement st(db, "t");
            st.add("SELECT nonsense FROM nowhere");
            EXPECT_EQ(db.exec(st), bv::Status::QueryFailed);
        }
    });
    EXPECT_TRUE(gone(ok_id));
    EXPECT_TRUE(gone(failed_id));
}

// The replication callback is a lambda that captures nothing, so what it receives is collected in
// this global.
std::vector<std::string> g_replicated;

TEST_F(Helper, ReplicationReceivesTheExactText) {
    bv::set_replication([](const char *q) { g_replicated.push_back(q); });
    capture_stderr([&] {
        bv::Db db(0);
        bv::Statement st(db, "add_item");
        st.add("INSERT INTO `%sitems` (`v`) VALUES ('", bv::prefix());
        st.escape("O'Brien");
        st.add("')");
        ASSERT_EQ(db.exec(st), bv::Status::Ok);
        // The statement is still handed on after its connection is closed, so replication does not
        // need the Db.
        db.close();
        EXPECT_FALSE(db);
        bv::replicate(st);
        bv::Statement big(db, "add_item");
        big.add("%s", std::string(QUERY_LEN, 'y').c_str());
        bv::replicate(big);  // refused: never handed on
    });
    bv::set_replication(nullptr);
    ASSERT_EQ(g_replicated.size(), 1u);
    // Exactly one statement arrives, with its table prefix filled in and its quote escaped, just
    // as it was sent.
    EXPECT_EQ(g_replicated[0], "INSERT INTO `bv_items` (`v`) VALUES ('O\\'Brien')");
}

}  // namespace
