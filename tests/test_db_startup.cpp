// The start-up of bvlogdecrypt: configuration, cryptographic library, key
// record, global settings from the database, and only then the arguments.
// Everything is provisioned the way an installer does it, with bvkeytool.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/db.h"
#include "support/process.h"

namespace {

using bvtest::Result;
using bvtest::run_cmd;
using bvtest::tool_path;

// The message written when start-up fails for a reason other than the configuration, such as the
// database.
constexpr const char *kGeneral = "\r\nAn error occurred. Please contact administrator.\r\n";
// Written when the configuration file cannot be read or lacks the database settings.
constexpr const char *kConfError = "\r\nError reading configuration.\r\n";
// Every exit path ends standard output with this sequence.
constexpr const char *kTitleReset = "\x1b]0;\x07";

// Each test gets its own temporary directory and database, provisioned in SetUp with a key record,
// an encrypted configuration and three settings.
class Startup : public ::testing::Test {
protected:
    // dir_ is declared before the path members because they are initialized in declaration order
    // and each one calls dir_.file.
    bvtest::TempDir dir_;
    // The su_ prefix must match the db_prefix line SetUp writes, or the settings would sit in
    // tables the program does not read.
    bvtest::TestDb db_{"su_"};
    const std::string key_ = dir_.file("bvl.key");
    const std::string ck_ = dir_.file("bv.ck");
    const std::string conf_ = dir_.file("bv.conf");
    // Plain texts of the two settings SetUp stores encrypted; expect_no_secret looks for them in
    // the program's output.
    const std::string sakep_ = "Gateway-Key-Pass-31f";
    const std::string edskey_ = "Duo-Secret-Key-88c2";

    // Points both tools at this test's configuration, key record and ck file.
    std::map<std::string, std::optional<std::string>> env() const {
        return {{"BRIVANE_CONF", conf_}, {"BRIVANE_KEY_FILE", key_}, {"BRIVANE_CK_FILE", ck_}};
    }

    // A failing bvkeytool run is only recorded, not fatal. Trailing CR and LF are cut so the
    // output can be pasted into a configuration line or a setting.
    std::string keytool(const std::vector<std::string> &args, const std::string &input = {}) {
        std::vector<std::string> argv{tool_path("bvkeytool")};
        argv.insert(argv.end(), args.begin(), args.end());
        Result r = run_cmd(argv, env(), input);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string out = r.out;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }

    void SetUp() override {
        // Runs before any encryption, so the encrypt commands below find the key record and ck
        // file the environment names.
        keytool({"init", "--ck", ck_, key_});
        // the database password encrypted in the configuration file (cver 2)
        const auto &s = bvtest::db_servers();
        // The password is fed on standard input with a newline, the way a person would type it.
        std::string pass = keytool({"encrypt-config-value"}, s.pass + "\n");
        // db_port holds the socket path of the main server, and cver 2 marks db_pass as an
        // encrypted value.
        bvtest::write_file(conf_, "cver 2\ndb_host localhost\ndb_user " + s.user + "\ndb_pass " + pass +
                                      "\ndb_name " + db_.name() + "\ndb_prefix su_\ndb_port " + s.main_socket + "\n");
        // sakep and edskey are stored encrypted, motd as plain text; later tests expect motd in
        // the settings summary and no plain secret anywhere.
        db_.setting("sakep", keytool({"encrypt-value"}, sakep_ + "\n"));
        db_.setting("edskey", keytool({"encrypt-value"}, edskey_ + "\n"));
        db_.setting("motd", "startup test");
    }

    // extra overrides env() by key, e.g. {{"BRIVANE_CONF", absent.conf}} replaces only the
    // configuration path.
    Result decrypt(const std::vector<std::string> &args,
                   std::map<std::string, std::optional<std::string>> extra = {}) {
        std::vector<std::string> argv{tool_path("bvlogdecrypt")};
        argv.insert(argv.end(), args.begin(), args.end());
        auto e = env();
        for (auto &[k, v] : extra) e[k] = v;
        return run_cmd(argv, e);
    }

    // Covers the database password and both setting secrets on both streams.
    void expect_no_secret(const Result &r) {
        const auto &s = bvtest::db_servers();
        for (const std::string &v : {s.pass, sakep_, edskey_}) {
            EXPECT_EQ(r.err.find(v), std::string::npos) << "a secret reached standard error";
            EXPECT_EQ(r.out.find(v), std::string::npos) << "a secret reached standard output";
        }
    }
};

// Zero, one and two arguments; one is the only count the full run accepts, the other two reach the
// argument check.
const std::vector<std::vector<std::string>> kArgLists = {{}, {"one.log"}, {"a", "b"}};

// A missing configuration ends the run with status 1 for every argument count, before any settings
// are loaded.
TEST_F(Startup, MissingConfigurationEndsWhateverTheArguments) {
    for (const auto &args : kArgLists) {
        Result r = decrypt(args, {{"BRIVANE_CONF", dir_.file("absent.conf")}});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, std::string(kConfError) + kTitleReset) << args.size();
        EXPECT_NE(r.err.find("read_config(): Could not read config file\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("FUNCTION load_settings"), std::string::npos) << r.err;
    }
}

// The configuration is replaced by one without db_pass (and without cver and db_host); loading the
// database configuration fails and the configuration error is shown.
TEST_F(Startup, ConfigurationWithoutPasswordEnds) {
    const auto &s = bvtest::db_servers();
    bvtest::write_file(conf_, "db_user " + s.user + "\ndb_name " + db_.name() + "\ndb_port " + s.main_socket + "\n");
    Result r = decrypt({"one.log"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error loading db configuration."), std::string::npos) << r.err;
    EXPECT_EQ(r.out, std::string(kConfError) + kTitleReset);
}

// The connection fails before the argument count is checked, so every argument list gets the
// general error, and no key derivation is traced.
TEST_F(Startup, DatabaseDownEndsBeforeTheArgumentsAreLookedAt) {
    std::string text = bvtest::read_file(conf_);
    text += "db_port " + bvtest::db_servers().dir + "/down.sock\n";  // a later line wins
    bvtest::write_file(conf_, text);
    for (const auto &args : kArgLists) {
        Result r = decrypt(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, std::string(kGeneral) + kTitleReset) << args.size();
        EXPECT_NE(r.err.find("Failed to connect to database: Error: "), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("EVP_BytesToKey"), std::string::npos) << r.err;
        // The connection error text must not carry the decrypted database password.
        expect_no_secret(r);
    }
}

// With no key record, read_config runs but neither load_settings nor connect_database is ever
// reached.
TEST_F(Startup, MissingKeyRecordEndsBeforeTheDatabase) {
    Result r = decrypt({"one.log"}, {{"BRIVANE_KEY_FILE", dir_.file("absent.key")}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("FUNCTION read_config()"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("FUNCTION load_settings"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("FUNCTION connect_database"), std::string::npos) << r.err;
}

// Zero and two arguments are refused only after the whole start-up has run.
TEST_F(Startup, ArgumentCheckRunsAfterTheSettingsAreLoaded) {
    for (const auto &args : {kArgLists[0], kArgLists[2]}) {
        Result r = decrypt(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Invalid number of arguments\n");
        // the whole start-up ran, in order, and the settings were decrypted
        size_t conf = r.err.find("FUNCTION read_config()");
        size_t key = r.err.find("FUNCTION load_bvl");
        size_t settings = r.err.find("FUNCTION load_settings(*bvl_settings)");
        size_t summary = r.err.find("\nSettings:\n");
        ASSERT_NE(conf, std::string::npos) << r.err;
        ASSERT_NE(settings, std::string::npos) << r.err;
        ASSERT_NE(summary, std::string::npos) << r.err;
        // load_bvl's trace is optional here; when it appears it must come between read_config and
        // load_settings.
        if (key != std::string::npos) {
            EXPECT_LT(conf, key);
            EXPECT_LT(key, settings);
        }
        EXPECT_LT(conf, settings);
        EXPECT_NE(r.err.find("motd = startup test\n"), std::string::npos) << r.err;
        // The SSH key pass phrase is masked in the settings summary instead of shown.
        EXPECT_NE(r.err.find("ssh_keypass = ********\n"), std::string::npos);
        EXPECT_EQ(r.err.find("ERROR 72"), std::string::npos) << r.err;
        // The argument check comes before any log key derivation.
        EXPECT_EQ(r.err.find("EVP_BytesToKey"), std::string::npos) << r.err;
        expect_no_secret(r);
    }
}

// The log is written by bvkeytool encrypt-log with the same key record, then decrypted by the
// program.
TEST_F(Startup, FullRunDecryptsALog) {
    std::string plain = "$ uname -a\nLinux gateway 6.1.0 x86_64\n$ exit\n";
    bvtest::write_file(dir_.file("session.txt"), plain);
    keytool({"encrypt-log", dir_.file("session.txt"), dir_.file("session.log")});
    Result r = decrypt({dir_.file("session.log")});
    EXPECT_EQ(r.status, 0) << r.err;
    // plain is 11 + 27 + 7 = 45 bytes, so the first read reports 45 and prints the text, and the
    // next read reports 0 at the end of the file.
    EXPECT_EQ(r.out, "Read count: " + std::to_string(plain.size()) + "\n" + plain + "Read count: 0\n");
    EXPECT_NE(r.err.find("\nSettings:\n"), std::string::npos);
    // The key derivation is traced with a count of 16.
    EXPECT_NE(r.err.find("EVP_BytesToKey: count = 16\n"), std::string::npos);
    expect_no_secret(r);
}

}  // namespace
