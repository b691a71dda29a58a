// Server details against real tables: the three modes, every column with
// values, NULLs, empty texts and texts at and over each field's capacity,
// the stored secrets written by the openssl command line (and damaged
// ones), the saved private key, the control-panel address, the datacenter
// and the hosting server, and the failures of each statement.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "brivane/libbvl.h"
#include "servers_common.h"
#include "support/catalogue.h"
#include "support/db.h"
#include "support/process.h"

namespace {

using bvtest::Cols;
using bvtest::in_order;

// Every text field of the record, by name.
struct TextField {
    // name is the member's own spelling, used both to build its marker value and to look up its
    // expected value; get returns that member's array inside the given record; size is the array's
    // full capacity, so at most size - 1 characters fit before the terminator.
    const char *name;
    char *(*get)(SERVER &);
    size_t size;
};
// #f turns the member into its name string, the captureless lambda converts to the plain function
// pointer that TextField holds, and sizeof(SERVER::f) reads the array's capacity without needing
// an object.
#define BV_FIELD(f) \
    TextField { #f, [](SERVER &s) { return s.f; }, sizeof(SERVER::f) }
// The 25 text members that marked() fills and the mode test checks one by one; a text member left
// off this list is neither marked nor checked, so a change in what a mode writes to it would go
// unnoticed.
const TextField kTextFields[] = {
    BV_FIELD(name),        BV_FIELD(password),    BV_FIELD(actual_password),
    BV_FIELD(ssh_private_key), BV_FIELD(ssh_private_key_passphrase), BV_FIELD(ip_address),
    BV_FIELD(tunnel_host), BV_FIELD(user),        BV_FIELD(actual_user),
    BV_FIELD(switch_user), BV_FIELD(switch_pass), BV_FIELD(prompt1),
    BV_FIELD(prompt2),     BV_FIELD(prompt3),     BV_FIELD(group),
    BV_FIELD(description), BV_FIELD(rackid),      BV_FIELD(machineid),
    BV_FIELD(comments),    BV_FIELD(desc),        BV_FIELD(fingerprint),
    BV_FIELD(addl_ips),    BV_FIELD(cpurl),       BV_FIELD(onhost),
    BV_FIELD(datacenter),
};

// Builds the marker a field holds before a call, e.g. entry("rackid") is "entry-rackid"; a field
// still holding its marker afterwards was left alone by the call.
std::string entry(const char *field) { return std::string("entry-") + field; }

// A record whose every field holds a value of its own, to see what a call
// writes and what it leaves.
SERVER marked() {
    // The whole record, including numeric members and padding, starts as 0x5a bytes, so two
    // records built here compare equal byte for byte with memcmp, as
    // ServerWithoutMainAddressIsNotFound relies on.
    SERVER s;
    std::memset(&s, 0x5a, sizeof s);
    // Each marker is cut to size - 1 characters, so copying it with its terminator (v.size() + 1
    // bytes) never runs past the array; the bytes after the terminator stay 0x5a.
    for (const TextField &f : kTextFields) {
        std::string v = entry(f.name).substr(0, f.size - 1);
        std::memcpy(f.get(s), v.c_str(), v.size() + 1);
    }
    // id is set by load() before each call; host_id 0 means the record names no hosting server, so
    // no host lookup runs unless a test sets it.
    s.id = 0;
    s.host_id = 0;
    // Values no load produces, so a test can tell whether the call wrote each number:
    // ssh_user_injected 99 shows its reset to 0, and the negative ones differ from every expected
    // port, group and key id.
    s.port = -7;
    s.group_id = -8;
    s.ssh_private_key_id = -9;
    s.ssh_user_injected = 99;
    // Distinct letters for every flag; hostnode and ignore_subssh are expected to keep 'h' and 'i'
    // in every mode, while the others are overwritten from the row.
    s.hostnode = 'h';
    s.ignore_subssh = 'i';
    s.keep_password = 'k';
    s.enable_ssh = 'e';
    s.switch_sudo = 's';
    s.use_dns = 'u';
    return s;
}

std::string chars(size_t n, char c) { return std::string(n, c); }

// The "sd_" prefix names the tables the queries use, as the expected texts show: `sd_servers` AS
// `servers`, `sd_ips`, `sd_controlpanels` and so on.
class Details : public bvtest::ServerDbTest {
protected:
    Details() : ServerDbTest("sd_") {}
    // Port 2200 is the fallback a row without a usable port receives, and use_dns 'N' makes the
    // control-panel address use the record's ip_address rather than its name.
    void SetUp() override {
        ServerDbTest::SetUp();
        settings_.default_ssh_port = 2200;
        settings_.use_dns = 'N';
    }

    // Only id is set before the call; every other member keeps whatever the previous call or test
    // left, so tests that need fresh markers assign marked() to s_ first. Returns 0 when the main
    // row was found and -1 when it was not.
    int load(char full, int id) {
        s_.id = id;
        return load_server_details(&s_, full, &settings_);
    }
    // A servers row with its main address 10.0.<id>.1.
    void server(int id, Cols cols) {
        cols.insert(cols.begin(), {"id", std::to_string(id)});
        if (std::none_of(cols.begin(), cols.end(), [](const auto &c) { return c.first == "name"; }))
            cols.emplace_back("name", "srv-" + std::to_string(id));
        bvtest::insert(db_, "servers", cols);
        address(id, "10.0." + std::to_string(id) + ".1", 1);
    }
    // main is 1 for the address the main statement joins on and 0 for any other address of the
    // same server.
    void address(int id, const std::string &ip, int main) {
        bvtest::insert(db_, "ips", {{"server_id", std::to_string(id)}, {"ip", ip}, {"main", std::to_string(main)}});
    }
    void panel(int id, Cols cols) {
        cols.insert(cols.begin(), {"id", std::to_string(id)});
        bvtest::insert(db_, "controlpanels", cols);
    }
    static Cols full_panel() {
        return {{"protocol", "https"},   {"port", "2083"},           {"request_uri", "/login/"},
                {"request_method", "GET"}, {"user_field", "user"},     {"username", "cpadmin"},
                {"passwd_field", "pass"},  {"extra_vars", "lang=en"}};
    }

    // Starting from markers lets each test see exactly which fields a call wrote; settings_ starts
    // zeroed and SetUp fills the two settings the load reads here.
    SERVER s_ = marked();
    SETTINGS settings_{};
};

// ------------------------------------------------------------------ modes

// The fields each mode writes; every other field keeps its value.
TEST_F(Details, EachModeWritesItsFieldsAndLeavesTheRest) {
    // Server 3 exists only as the hosting server: its name becomes onhost when the caller's record
    // has host_id 3.
    server(3, {{"name", "hostbox"}});
    server(5, {{"name", "web-5"},          {"enable_ssh", "Y"},       {"ssh_port", "2022"},
               {"ssh_user", "deploy"},     {"comments", "rack row 4"},  {"rackid", "R-12"},
               {"machineid", "M-7781"},    {"fingerprint", "ab:cd:ef"}, {"controlpanel_id", "2"},
               {"switch_user", "root"},    {"prompt1", "login:"},       {"prompt2", "Password:"},
               {"prompt3", "#"},           {"tunnel_host", "jump-1"},   {"use_dns", "N"},
               {"datacenter_id", "4"},     {"switch_sudo", "Y"},        {"servergroup_id", "6"},
               {"keep_password", "Y"},     {"host_id", "3"}});
    panel(2, full_panel());
    bvtest::insert(db_, "datacenters", {{"id", "4"}, {"name", "dc-east"}});

    // Fields written in every mode; the three secrets and the switch password come back empty
    // because the row stores none of them.
    const std::vector<std::string> common = {"password", "ssh_private_key", "ssh_private_key_passphrase", "user",
                                             "switch_user", "switch_pass", "prompt1", "prompt2", "prompt3",
                                             "fingerprint"};
    // Written only when full is 'Y'.
    const std::vector<std::string> display = {"comments", "rackid", "machineid", "cpurl", "datacenter", "onhost"};
    // Written only when full is 'C'.
    const std::vector<std::string> connection = {"name", "ip_address", "tunnel_host"};
    // What each written field should hold afterwards; a field listed here but not written in the
    // current mode is expected to keep its marker instead.
    const std::map<std::string, std::string> loaded = {
        {"password", ""}, {"ssh_private_key", ""}, {"ssh_private_key_passphrase", ""}, {"user", "deploy"},
        {"switch_user", "root"}, {"switch_pass", ""}, {"prompt1", "login:"}, {"prompt2", "Password:"},
        {"prompt3", "#"}, {"fingerprint", "ab:cd:ef"}, {"comments", "rack row 4"}, {"rackid", "R-12"},
        {"machineid", "M-7781"},
        // the caller's address (use_dns is not 'Y'), as the caller left it
        {"cpurl", "https://entry-ip_address:2083/login/?user=cpadmin&pass=&lang=en"},
        {"datacenter", "dc-east"}, {"onhost", "hostbox"}, {"name", "web-5"}, {"ip_address", "10.0.5.1"},
        {"tunnel_host", "jump-1"}};

    // 'N' and the NUL character both load only the common fields, so the two are expected to
    // behave the same.
    for (char full : {'Y', 'C', 'N', '\0'}) {
        SCOPED_TRACE(std::string("full = ") + (full ? std::string(1, full) : "NUL"));
        // Each round starts from fresh markers; host_id 3 is set on the caller's record because
        // the hosting-server lookup takes its id from there, and the test later checks the call
        // leaves it at 3.
        s_ = marked();
        s_.host_id = 3;
        ASSERT_EQ(load(full, 5), 0);
        std::string err = take();
        // Decides per field and mode: common fields always, display fields only for 'Y',
        // connection fields only for 'C', any other text field never.
        auto written = [&](const std::string &f) {
            if (std::find(common.begin(), common.end(), f) != common.end()) return true;
            if (std::find(display.begin(), display.end(), f) != display.end()) return full == 'Y';
            if (std::find(connection.begin(), connection.end(), f) != connection.end()) return full == 'C';
            return false;
        };
        for (const TextField &f : kTextFields) {
            // An unwritten field must still hold its marker cut to size - 1, exactly as marked()
            // stored it.
            std::string expected = written(f.name) ? loaded.at(f.name) : entry(f.name).substr(0, f.size - 1);
            EXPECT_EQ(std::string(f.get(s_)), expected) << f.name;
        }
        EXPECT_EQ(s_.id, 5);
        EXPECT_EQ(s_.host_id, 3);  // read, never written
        // The numeric values come from the row in every mode: port 2022 from ssh_port, group 6
        // from servergroup_id, key id 0 from a NULL ssh_private_key_id, and ssh_user_injected is
        // reset to 0.
        EXPECT_EQ(s_.port, 2022);
        EXPECT_EQ(s_.group_id, 6);
        EXPECT_EQ(s_.ssh_private_key_id, 0);
        EXPECT_EQ(s_.ssh_user_injected, 0);
        EXPECT_EQ(s_.enable_ssh, 'Y');
        EXPECT_EQ(s_.use_dns, 'N');
        EXPECT_EQ(s_.switch_sudo, 'Y');
        EXPECT_EQ(s_.keep_password, 'Y');
        EXPECT_EQ(s_.hostnode, 'h');
        EXPECT_EQ(s_.ignore_subssh, 'i');

        // The log opens with the function line, which shows the caller's name still as its marker
        // and the mode character, then the main statement with the server id quoted and the
        // main-address condition, then a dump of the row in which every secret is masked and the
        // NULL key id reads (null).
        EXPECT_TRUE(in_order(err, {std::string("FUNCTION load_server_details(server, full, *settings): entry-name, ") +
                                       full + "\n",
                                   "load_server_details(): Query: SELECT `password`, `enable_ssh`, `ssh_port`, "
                                   "`ssh_user`, `comments`, `rackid`, `machineid`, `fingerprint`, `name`, `ips`.`ip` "
                                   "AS `ip_address`, `controlpanel_id`, `switch_user`, `switch_pass`, `prompt1`, "
                                   "`prompt2`, `tunnel_host`, `use_dns`, `datacenter_id`, `switch_sudo`, `prompt3`, "
                                   "`ssh_key`, `passphrase`, `servergroup_id`, `ssh_private_key_id`, `keep_password` "
                                   "FROM `sd_servers` AS `servers` JOIN `sd_ips` AS `ips` ON "
                                   "`servers`.`id`=`ips`.`server_id` WHERE `servers`.`id`='5' AND `ips`.`main`=1\n",
                                   "\nServer:-\nPassword: ********\nSSH enabled: Y\nSSH port: 2022\nSSH user: "
                                   "deploy\nComments: rack row 4\nRack ID: R-12\nMachine ID: M-7781\nFingerprint: "
                                   "ab:cd:ef\nName: web-5\nIP: 10.0.5.1\nCP ID: 2\nSwitch user: root\nSwitch pass: "
                                   "********\nPrompt1: login:\nPrompt2: Password:\nTunnel host: jump-1\nUse DNS: "
                                   "N\nDatacenter ID: 4\nSudo: Y\nPrompt3: #\nSSH Key: ********\nSSH Key passphrase: "
                                   "********\nServer Group ID: 6\nSSH Private Key ID: (null)\nKeep Password: Y\n\n"}));
        // Only display mode looks up the control panel, the datacenter and the hosting server, in
        // that order; the printed address masks the password even though the stored one is empty.
        if (full == 'Y') {
            EXPECT_TRUE(in_order(err, {"load_server_details(): Query: SELECT `protocol`, `port`, `request_uri`, "
                                       "`request_method`, `user_field`, `username`, `passwd_field`, `extra_vars` FROM "
                                       "`sd_controlpanels` WHERE `id`='2'\n",
                                       "\nControl panel:-\nprotocol: https\nport: 2083\nrequest_uri: /login/\n"
                                       "request_method: GET\nuser_field: user\nusername: cpadmin\npasswd_field: "
                                       "pass\nextra_vars: lang=en\n\n",
                                       "CP URL: https://entry-ip_address:2083/login/?user=cpadmin&pass=********&lang=en\n",
                                       "load_server_details(): Query: SELECT `name` FROM `sd_datacenters` WHERE "
                                       "`id`='4'\n",
                                       "\nDatacenter: dc-east\n\n",
                                       "load_server_details(): Query: SELECT `name` FROM `sd_servers` WHERE `id`='3'\n",
                                       "\nOn Host: hostbox\n\n"}));
        } else {
            // In the other modes none of the three lookups is even issued.
            EXPECT_EQ(err.find("sd_controlpanels"), std::string::npos) << err;
            EXPECT_EQ(err.find("sd_datacenters"), std::string::npos) << err;
            EXPECT_EQ(err.find("SELECT `name` FROM `sd_servers`"), std::string::npos) << err;
        }
        // With ssh_private_key_id NULL no saved-key lookup is made in any mode.
        EXPECT_EQ(err.find("sd_ssh_private_keys"), std::string::npos) << err;
    }
}

// Only the exact character 'Y' in the settings makes the address use the record's name; 'y' and
// NUL fall back to ip_address. Both name and ip_address still hold markers here, since display
// mode writes neither.
TEST_F(Details, UseDnsTakesTheRecordsNameForTheAddress) {
    server(5, {{"controlpanel_id", "2"}});
    panel(2, full_panel());
    for (char use_dns : {'Y', 'N', 'y', '\0'}) {
        settings_.use_dns = use_dns;
        s_ = marked();
        ASSERT_EQ(load('Y', 5), 0);
        EXPECT_EQ(std::string(s_.cpurl), std::string("https://") + (use_dns == 'Y' ? "entry-name" : "entry-ip_address") +
                                             ":2083/login/?user=cpadmin&pass=&lang=en")
            << use_dns;
    }
}

// Server 6 has only a non-main address, 7 has no row at all, and 8 has a main address but no
// servers row; in each case the join yields nothing and the call returns -1.
TEST_F(Details, ServerWithoutMainAddressIsNotFound) {
    bvtest::insert(db_, "servers", {{"id", "6"}, {"name", "no-main"}});
    address(6, "10.0.6.2", 0);
    address(8, "10.0.8.1", 1);  // an address whose server does not exist
    for (int id : {6, 7, 8}) {
        s_ = marked();
        EXPECT_EQ(load('Y', id), -1) << id;
        // The expected record is the untouched one apart from the id load() set and
        // ssh_user_injected reset to 0, so memcmp proves nothing else was written.
        SERVER expected = marked();
        expected.id = id;
        expected.ssh_user_injected = 0;  // the only field written
        EXPECT_EQ(std::memcmp(&s_, &expected, sizeof s_), 0) << id;
    }
}

// ------------------------------------------------------------------ column values

struct ColumnCase {
    // name labels the instance in test names and output; cols go to server(5, ...); full is the
    // mode passed to the load; check inspects the record afterwards.
    const char *name;
    Cols cols;
    char full;
    std::function<void(const SERVER &)> check;
};
// Lets googletest print a failing case by its name rather than by its raw bytes.
void PrintTo(const ColumnCase &c, std::ostream *os) { *os << c.name; }

class DetailColumns : public Details, public ::testing::WithParamInterface<ColumnCase> {};

// The record is the fixture's marked one, so a field that a case's mode does not write still holds
// its marker when check runs.
TEST_P(DetailColumns, Load) {
    server(5, GetParam().cols);
    ASSERT_EQ(load(GetParam().full, 5), 0);
    GetParam().check(s_);
}

// Every nullable server column set to NULL; name and the main address still come from server(), so
// the main row is found.
const Cols kAllNull = {
    {"servergroup_id", std::nullopt}, {"password", std::nullopt},     {"enable_ssh", std::nullopt},
    {"ssh_port", std::nullopt},       {"ssh_user", std::nullopt},     {"comments", std::nullopt},
    {"rackid", std::nullopt},         {"machineid", std::nullopt},    {"fingerprint", std::nullopt},
    {"controlpanel_id", std::nullopt}, {"switch_user", std::nullopt}, {"switch_pass", std::nullopt},
    {"switch_sudo", std::nullopt},    {"prompt1", std::nullopt},      {"prompt2", std::nullopt},
    {"prompt3", std::nullopt},        {"tunnel_host", std::nullopt},  {"use_dns", std::nullopt},
    {"datacenter_id", std::nullopt},  {"ssh_key", std::nullopt},      {"passphrase", std::nullopt},
    {"ssh_private_key_id", std::nullopt}, {"keep_password", std::nullopt}};

// Every text and flag column set to the empty text; numeric columns are left at their defaults.
Cols all_empty() {
    Cols c;
    for (const char *k : {"password", "enable_ssh", "ssh_user", "comments", "rackid", "machineid", "fingerprint",
                          "switch_user", "switch_pass", "switch_sudo", "prompt1", "prompt2", "prompt3", "tunnel_host",
                          "use_dns", "ssh_key", "passphrase", "keep_password"})
        c.emplace_back(k, "");
    return c;
}

// The fields written in every mode, which both NULL and empty stored values turn into the empty
// text.
void expect_empty_texts(const SERVER &s) {
    for (const char *t : {s.password, s.user, s.fingerprint, s.switch_user, s.switch_pass, s.prompt1, s.prompt2,
                          s.prompt3, s.ssh_private_key, s.ssh_private_key_passphrase})
        EXPECT_STREQ(t, "");
}

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, DetailColumns,
    ::testing::Values(
        ColumnCase{"NullColumnsInDisplayMode", kAllNull, 'Y',
                   [](const SERVER &s) {
                       // With every column NULL in display mode, the flags get their defaults:
                       // enable_ssh and switch_sudo 'N', use_dns 'S', keep_password NUL; the port
                       // falls back to the settings' 2200; a NULL group reads -1 and a NULL key id
                       // 0. cpurl, datacenter and onhost are emptied because no panel, datacenter
                       // or host is named.
                       expect_empty_texts(s);
                       EXPECT_STREQ(s.comments, "");
                       EXPECT_STREQ(s.rackid, "");
                       EXPECT_STREQ(s.machineid, "");
                       EXPECT_STREQ(s.cpurl, "");
                       EXPECT_STREQ(s.datacenter, "");
                       EXPECT_STREQ(s.onhost, "");
                       EXPECT_EQ(s.enable_ssh, 'N');
                       EXPECT_EQ(s.use_dns, 'S');
                       EXPECT_EQ(s.switch_sudo, 'N');
                       EXPECT_EQ(s.keep_password, '\0');
                       EXPECT_EQ(s.port, 2200);
                       EXPECT_EQ(s.group_id, -1);
                       EXPECT_EQ(s.ssh_private_key_id, 0);
                   }},
        ColumnCase{"NullColumnsInConnectionMode", kAllNull, 'C',
                   [](const SERVER &s) {
                       // Connection mode writes name, address and tunnel host from the row, with a
                       // NULL tunnel host becoming empty, while the display-only comments keep
                       // their marker.
                       expect_empty_texts(s);
                       EXPECT_STREQ(s.name, "srv-5");
                       EXPECT_STREQ(s.ip_address, "10.0.5.1");
                       EXPECT_STREQ(s.tunnel_host, "");
                       EXPECT_STREQ(s.comments, "entry-comments");
                   }},
        ColumnCase{"EmptyTextsAndFlags", all_empty(), 'C',
                   [](const SERVER &s) {
                       expect_empty_texts(s);
                       EXPECT_STREQ(s.tunnel_host, "");
                       // a flag takes the first character, the terminator of an empty text
                       EXPECT_EQ(s.enable_ssh, '\0');
                       EXPECT_EQ(s.use_dns, '\0');
                       EXPECT_EQ(s.switch_sudo, '\0');
                       EXPECT_EQ(s.keep_password, '\0');
                   }},
        ColumnCase{"GroupZeroIsAGroup", {{"servergroup_id", "0"}, {"ssh_private_key_id", "0"}}, 'N',
                   [](const SERVER &s) {
                       // A stored group 0 stays 0, which keeps it apart from the -1 that a NULL
                       // group reads as.
                       EXPECT_EQ(s.group_id, 0);
                       EXPECT_EQ(s.ssh_private_key_id, 0);
                   }},
        ColumnCase{"NegativeSavedKeyIdReadsNoKey", {{"ssh_private_key_id", "-4"}}, 'N',
                   [](const SERVER &s) { EXPECT_EQ(s.ssh_private_key_id, -4); }},
        ColumnCase{"AtCapacity",
                   {{"name", chars(100, 'n')}, {"ssh_user", chars(32, 'u')}, {"comments", chars(1023, 'c')},
                    {"rackid", chars(20, 'r')}, {"machineid", chars(20, 'm')}, {"fingerprint", chars(40, 'f')},
                    {"switch_user", chars(32, 's')}, {"prompt1", chars(50, '1')}, {"prompt2", chars(50, '2')},
                    {"prompt3", chars(50, '3')}, {"tunnel_host", chars(100, 't')}},
                   'Y',
                   [](const SERVER &s) {
                       // Each text exactly fills its field's room of size - 1 characters, e.g.
                       // 1023 comment characters in a 1024-byte field; name and tunnel_host are
                       // sent too but display mode leaves them, so the next case checks them.
                       EXPECT_EQ(std::string(s.user), chars(32, 'u'));
                       EXPECT_EQ(std::string(s.comments), chars(1023, 'c'));
                       EXPECT_EQ(std::string(s.rackid), chars(20, 'r'));
                       EXPECT_EQ(std::string(s.machineid), chars(20, 'm'));
                       EXPECT_EQ(std::string(s.fingerprint), chars(40, 'f'));
                       EXPECT_EQ(std::string(s.switch_user), chars(32, 's'));
                       EXPECT_EQ(std::string(s.prompt1), chars(50, '1'));
                       EXPECT_EQ(std::string(s.prompt2), chars(50, '2'));
                       EXPECT_EQ(std::string(s.prompt3), chars(50, '3'));
                   }},
        ColumnCase{"AtCapacityConnection", {{"name", chars(100, 'n')}, {"tunnel_host", chars(100, 't')}}, 'C',
                   [](const SERVER &s) {
                       EXPECT_EQ(std::string(s.name), chars(100, 'n'));
                       EXPECT_EQ(std::string(s.tunnel_host), chars(100, 't'));
                   }}),
    [](const auto &info) { return std::string(info.param.name); });

// Stored texts longer than the fields (columns widened beyond the schema,
// as an older or hand-edited database may hold them) are cut to the field.
TEST_F(Details, TextsOverCapacityAreCutToTheirFields) {
    // The columns are widened first so the table can hold texts longer than the record's fields;
    // each value below is one or more characters over its field's room.
    db_.sql("ALTER TABLE `sd_servers` MODIFY `name` VARCHAR(300), MODIFY `ssh_user` VARCHAR(300), MODIFY `comments` "
            "VARCHAR(3000), MODIFY `rackid` VARCHAR(300), MODIFY `machineid` VARCHAR(300), MODIFY `fingerprint` "
            "VARCHAR(300), MODIFY `switch_user` VARCHAR(300), MODIFY `prompt1` VARCHAR(300), MODIFY `prompt2` "
            "VARCHAR(300), MODIFY `prompt3` VARCHAR(300), MODIFY `tunnel_host` VARCHAR(300)");
    db_.sql("ALTER TABLE `sd_ips` MODIFY `ip` VARCHAR(300)");
    db_.sql("ALTER TABLE `sd_datacenters` MODIFY `name` VARCHAR(300)");
    // Server 3 needs no address row: only its name is looked up, as the hosting server.
    bvtest::insert(db_, "servers", {{"id", "3"}, {"name", chars(250, 'h')}});
    bvtest::insert(db_, "servers", {{"id", "5"},
                                    {"name", chars(250, 'n')},
                                    {"ssh_user", chars(40, 'u')},
                                    {"comments", chars(2000, 'c')},
                                    {"rackid", chars(21, 'r')},
                                    {"machineid", chars(100, 'm')},
                                    {"fingerprint", chars(41, 'f')},
                                    {"switch_user", chars(33, 's')},
                                    {"prompt1", chars(51, '1')},
                                    {"prompt2", chars(200, '2')},
                                    {"prompt3", chars(51, '3')},
                                    {"tunnel_host", chars(101, 't')},
                                    {"datacenter_id", "4"},
                                    {"host_id", "3"}});
    // A 46-character address, one over ip_address's 45-character room, is expected to come back
    // with 45.
    address(5, chars(46, '9'), 1);
    bvtest::insert(db_, "datacenters", {{"id", "4"}, {"name", chars(21, 'd')}});
    // The hosting-server name of 250 characters is expected to be cut to onhost's 100.
    s_.host_id = 3;
    ASSERT_EQ(load('Y', 5), 0);
    EXPECT_EQ(std::string(s_.user), chars(32, 'u'));
    EXPECT_EQ(std::string(s_.comments), chars(1023, 'c'));
    EXPECT_EQ(std::string(s_.rackid), chars(20, 'r'));
    EXPECT_EQ(std::string(s_.machineid), chars(20, 'm'));
    EXPECT_EQ(std::string(s_.fingerprint), chars(40, 'f'));
    EXPECT_EQ(std::string(s_.switch_user), chars(32, 's'));
    EXPECT_EQ(std::string(s_.prompt1), chars(50, '1'));
    EXPECT_EQ(std::string(s_.prompt2), chars(50, '2'));
    EXPECT_EQ(std::string(s_.prompt3), chars(50, '3'));
    EXPECT_EQ(std::string(s_.datacenter), chars(20, 'd'));
    EXPECT_EQ(std::string(s_.onhost), chars(100, 'h'));
    // The same row loaded in connection mode checks the three connection fields, which display
    // mode does not write.
    ASSERT_EQ(load('C', 5), 0);
    EXPECT_EQ(std::string(s_.name), chars(100, 'n'));
    EXPECT_EQ(std::string(s_.ip_address), chars(45, '9'));
    EXPECT_EQ(std::string(s_.tunnel_host), chars(100, 't'));
}

TEST_F(Details, PortFallsBackToTheDefaultAndThenTo22) {
    struct Case {
        std::optional<std::string> stored;
        int default_port;
        int expected;
    };
    // A stored port above 0 wins; otherwise the settings' default_ssh_port if it is above 0;
    // otherwise 22. Traced: "0" with 2200 gives 2200, "-5" with -1 gives 22, NULL with 0 gives 22.
    const Case cases[] = {{"2222", 2200, 2222}, {"1", 0, 1},          {"0", 2200, 2200},  {"-5", 2200, 2200},
                          {std::nullopt, 2200, 2200}, {"0", 0, 22},    {"-5", -1, 22},     {std::nullopt, 0, 22}};
    // Each case gets its own server id from 10 upwards so the inserted rows never collide.
    int id = 10;
    for (const Case &c : cases) {
        server(id, {{"ssh_port", c.stored}});
        settings_.default_ssh_port = c.default_port;
        ASSERT_EQ(load('N', id), 0);
        EXPECT_EQ(s_.port, c.expected) << c.stored.value_or("NULL") << " / " << c.default_port;
        ++id;
    }
}

// ------------------------------------------------------------------ secrets

TEST_F(Details, EveryEncryptedColumnDecryptsAndNeverShows) {
    // Contains characters that have to be percent-encoded in the control-panel address: &, #,
    // space, %, +, / , @ and :.
    const std::string password = "Pa&ss#w0rd %+/@:x";
    // A real private key protected by the pass phrase stored in the passphrase column below.
    const std::string key = bvtest::ssh_keygen("-t ed25519", "key-pass-phrase-9Tq");
    // secret() supplies the stored encrypted form of each value; all four encrypted columns are
    // filled, plus a panel so the password also lands in the address.
    server(5, {{"password", secret("password", password)},
               {"switch_pass", secret("switch_pass", "Switch-Root-Pass-4Kd")},
               {"ssh_key", secret("ssh_key", key)},
               {"passphrase", secret("passphrase", "key-pass-phrase-9Tq")},
               {"controlpanel_id", "2"}});
    panel(2, full_panel());
    // the password in the address, encoded as it stands there
    plant("encoded password", "Pa%26ss%23w0rd%20%25%2B%2F%40%3Ax");
    ASSERT_EQ(load('Y', 5), 0);
    std::string err = take();
    EXPECT_EQ(std::string(s_.password), password);
    EXPECT_STREQ(s_.switch_pass, "Switch-Root-Pass-4Kd");
    EXPECT_EQ(std::string(s_.ssh_private_key), key);
    EXPECT_STREQ(s_.ssh_private_key_passphrase, "key-pass-phrase-9Tq");
    // The record's address carries the password in clear and encoded, while the logged one shows
    // only asterisks.
    EXPECT_EQ(std::string(s_.cpurl),
              "https://entry-ip_address:2083/login/?user=cpadmin&pass=Pa%26ss%23w0rd%20%25%2B%2F%40%3Ax&lang=en");
    // The dump masks all four secrets, and each successful decryption of the key and pass phrase
    // is logged.
    EXPECT_TRUE(in_order(err, {"Password: ********\n", "Switch pass: ********\n", "SSH Key: ********\n",
                               "SSH Key passphrase: ********\n", "Key decryption success\n",
                               "Passphrase decryption success\n",
                               "CP URL: https://entry-ip_address:2083/login/?user=cpadmin&pass=********&lang=en\n"}));
    EXPECT_EQ(err.find("ERROR 74"), std::string::npos) << err;
}

TEST_F(Details, DamagedSecretsGiveTheMarkerOrKeepTheField) {
    // Each damaged value goes into all four secret columns of its own server row.
    auto damaged = bvtest::damaged_values(key(), foreign());
    int id = 10;
    for (const auto &d : damaged) {
        SCOPED_TRACE(d.why);
        server(id, {{"password", d.text}, {"switch_pass", d.text}, {"ssh_key", d.text}, {"passphrase", d.text}});
        s_ = marked();
        ASSERT_EQ(load('N', id), 0);
        std::string err = take();
        // A password or switch password that cannot be decrypted becomes the "{ERROR}" marker,
        // while an undecryptable key or pass phrase leaves the field as it was, here the marker.
        EXPECT_STREQ(s_.password, "{ERROR}");
        EXPECT_STREQ(s_.switch_pass, "{ERROR}");
        EXPECT_STREQ(s_.ssh_private_key, "entry-ssh_private_key");
        EXPECT_STREQ(s_.ssh_private_key_passphrase, "entry-ssh_private_key_passphrase");
        // Two numbered errors appear, 7410 before 7420, and no success line appears at all.
        EXPECT_TRUE(in_order(err, {"ERROR 7410\n", "ERROR 7420\n"}));
        EXPECT_EQ(err.find("decryption success"), std::string::npos) << err;
        ++id;
    }
}

// One RSA block holds 214 bytes: a password or pass phrase of 215 needs two,
// for which its 257 bytes have no room. A key has room for 8191 bytes.
TEST_F(Details, SecretsAtAndOverTheirRoom) {
    // 214 characters fit one block; 215 need a second one, which these fields have no room for.
    const std::string pw214 = bvtest::text_of(214, 'p'), pw215 = bvtest::text_of(215, 'q');
    const std::string key1712 = bvtest::text_of(1712, 'k');  // 8 blocks
    const std::string key_huge = bvtest::text_of(40 * 214, 'h');  // more than the field holds
    server(5, {{"password", secret("214", pw214)}, {"switch_pass", secret("215", pw215)},
               {"ssh_key", secret("1712", key1712)}, {"passphrase", secret("215 pass", pw215)}});
    server(6, {{"ssh_key", secret("huge", key_huge)}, {"passphrase", secret("214 pass", pw214)}});
    // One load checks both limits: the 214-character password decrypts, the 215-character switch
    // password gives the marker and ERROR 7420, the 8-block key decrypts whole, and the
    // 215-character pass phrase leaves its field unchanged.
    ASSERT_EQ(load('N', 5), 0);
    std::string err = take();
    EXPECT_EQ(std::string(s_.password), pw214);
    EXPECT_STREQ(s_.switch_pass, "{ERROR}");
    EXPECT_NE(err.find("ERROR 7420\n"), std::string::npos);
    EXPECT_EQ(std::string(s_.ssh_private_key), key1712);
    EXPECT_STREQ(s_.ssh_private_key_passphrase, "entry-ssh_private_key_passphrase");
    // s_ is not reset, so the key field still holds server 5's key; the 8560-byte key of server 6
    // exceeds the 8191 bytes of room and leaves it in place, while the 214-character pass phrase
    // decrypts.
    ASSERT_EQ(load('N', 6), 0);
    EXPECT_EQ(std::string(s_.ssh_private_key), key1712);  // kept from before: never a cut key
    EXPECT_EQ(std::string(s_.ssh_private_key_passphrase), pw214);
}

TEST_F(Details, LargeKeyDecryptsWhole) {
    const std::string key = bvtest::ssh_keygen("-t rsa -b 4096", "");
    // The size check guards that the generated key is large enough to span many blocks.
    ASSERT_GT(key.size(), 3000u);
    server(5, {{"ssh_key", secret("4096-bit key", key)}});
    ASSERT_EQ(load('N', 5), 0);
    EXPECT_EQ(std::string(s_.ssh_private_key), key);
    EXPECT_NE(take().find("Key decryption success\n"), std::string::npos);
}

TEST_F(Details, SavedKeyReplacesTheServersOwnOnlyWhenItDecrypts) {
    const std::string own_key = bvtest::ssh_keygen("-t ed25519", "own-phrase-11"), saved_key =
                                                                                      bvtest::ssh_keygen("-t ed25519", "");
    // Every server carries its own encrypted key and phrase; only the saved-key id differs between
    // them.
    const Cols own = {{"ssh_key", secret("own key", own_key)}, {"passphrase", secret("own phrase", "own-phrase-11")}};
    bvtest::insert(db_, "ssh_private_keys", {{"id", "10"},
                                             {"name", "deploy-key"},
                                             {"ssh_key", secret("saved key", saved_key)},
                                             {"passphrase", secret("saved phrase", "saved-phrase-22")}});
    // Row 11 holds a key text that does not decrypt and a NULL passphrase.
    bvtest::insert(db_, "ssh_private_keys",
                   {{"id", "11"}, {"name", "broken"}, {"ssh_key", "AAAA"}, {"passphrase", std::nullopt}});
    Cols c1 = own, c2 = own, c3 = own;
    c1.emplace_back("ssh_private_key_id", "10");
    c2.emplace_back("ssh_private_key_id", "11");
    c3.emplace_back("ssh_private_key_id", "77");
    server(1, c1);
    server(2, c2);
    server(3, c3);

    // A saved key that decrypts replaces the server's own key and phrase, and the row's id is kept
    // in ssh_private_key_id; the saved key's row is logged with both secrets masked.
    ASSERT_EQ(load('N', 1), 0);  // with any mode
    std::string err = take();
    EXPECT_EQ(std::string(s_.ssh_private_key), saved_key);
    EXPECT_STREQ(s_.ssh_private_key_passphrase, "saved-phrase-22");
    EXPECT_EQ(s_.ssh_private_key_id, 10);
    EXPECT_TRUE(in_order(err, {"load_server_details(): Query: SELECT `name`, `ssh_key`, `passphrase` FROM "
                               "`sd_ssh_private_keys` WHERE `id`='10'\n",
                               "\nSave SSH Private Key:-\nname: deploy-key\nkey: ********\npassphrase: ********\n\n",
                               "Key decryption success\n", "Passphrase decryption success\n"}));

    // When the saved key and its phrase both fail to decrypt, the server's own key and phrase
    // stay, with one failure line for each.
    ASSERT_EQ(load('C', 2), 0);
    err = take();
    EXPECT_EQ(std::string(s_.ssh_private_key), own_key);
    EXPECT_STREQ(s_.ssh_private_key_passphrase, "own-phrase-11");
    EXPECT_TRUE(in_order(err, {"Saved SSH Private Key decryption failed\n",
                               "Saved SSH Private Key Passphrase decryption failed\n"}));

    // A saved-key id with no row is reported as a missing row with error 0, and the server's own
    // key stays.
    ASSERT_EQ(load('Y', 3), 0);
    err = take();
    EXPECT_EQ(std::string(s_.ssh_private_key), own_key);
    EXPECT_NE(err.find("Row failed (SELECT `name`, `ssh_key`, `passphrase` FROM `sd_ssh_private_keys` WHERE "
                       "`id`='77'): Error 0: \n"),
              std::string::npos)
        << err;
}

// ------------------------------------------------------------------ control panel

struct PanelCase {
    // panel lists only the columns that differ from full_panel(); line is searched for as a part
    // of the logged text, not matched whole.
    const char *name;
    Cols panel;         // over full_panel()
    std::string cpurl;  // expected; empty when none
    std::string line;   // expected on standard error
};
void PrintTo(const PanelCase &c, std::ostream *os) { *os << c.name; }

class Panels : public Details, public ::testing::WithParamInterface<PanelCase> {};

TEST_P(Panels, Address) {
    Cols cols = full_panel();
    // Each override replaces the column of the same name in full_panel(), keeping the column
    // order.
    for (const auto &[k, v] : GetParam().panel)
        for (auto &c : cols)
            if (c.first == k) c.second = v;
    panel(2, cols);
    server(5, {{"controlpanel_id", "2"}});
    ASSERT_EQ(load('Y', 5), 0);
    std::string err = take();
    EXPECT_EQ(std::string(s_.cpurl), GetParam().cpurl);
    EXPECT_NE(err.find(GetParam().line), std::string::npos) << err;
    // When no address is expected, no "CP URL: " line may be logged either.
    if (GetParam().cpurl.empty()) {
        EXPECT_EQ(err.find("CP URL: "), std::string::npos) << err;
    }
}

// full_panel() with the empty password and the caller's address marker.
const std::string kLong = "https://entry-ip_address:2083/login/?user=cpadmin&pass=&lang=en";

INSTANTIATE_TEST_SUITE_P(
    ControlPanel, Panels,
    ::testing::Values(
        PanelCase{"LongForm", {}, kLong,
                  "CP URL: https://entry-ip_address:2083/login/?user=cpadmin&pass=********&lang=en\n"},
        PanelCase{"ShortFormEndsWithThePassword", {{"extra_vars", ""}},
                  "https://entry-ip_address:2083/login/?user=cpadmin&pass=", "CP URL: "},
        PanelCase{"NullMethodCountsAsGet", {{"request_method", std::nullopt}}, kLong, "CP URL: "},
        PanelCase{"Post", {{"request_method", "POST"}}, "", "Not GET request\n"},
        PanelCase{"GetInLowerCase", {{"request_method", "get"}}, "", "Not GET request\n"},
        PanelCase{"NullProtocol", {{"protocol", std::nullopt}}, "", "NULL value in control panel details\n"},
        PanelCase{"NullPort", {{"port", std::nullopt}}, "", "NULL value in control panel details\n"},
        PanelCase{"NullRequestUri", {{"request_uri", std::nullopt}}, "", "NULL value in control panel details\n"},
        PanelCase{"NullUserField", {{"user_field", std::nullopt}}, "", "NULL value in control panel details\n"},
        PanelCase{"NullUsername", {{"username", std::nullopt}}, "", "NULL value in control panel details\n"},
        PanelCase{"NullPasswdField", {{"passwd_field", std::nullopt}}, "", "NULL value in control panel details\n"},
        PanelCase{"NullExtraVars", {{"extra_vars", std::nullopt}}, "", "NULL value in control panel details\n"},
        PanelCase{"PostWithNullsIsNotGet", {{"request_method", "POST"}, {"port", std::nullopt}}, "",
                  "Not GET request\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// An id of 0 or a negative one means no panel and issues no query; an id with no row is reported
// as a missing row with error 0. Both leave cpurl empty rather than keeping its marker.
TEST_F(Details, WithoutPanelOrWithAMissingOne) {
    server(5, {{"controlpanel_id", "0"}});
    server(6, {{"controlpanel_id", "-3"}});
    server(7, {{"controlpanel_id", "9"}});
    for (int id : {5, 6}) {
        s_ = marked();
        ASSERT_EQ(load('Y', id), 0);
        std::string err = take();
        EXPECT_STREQ(s_.cpurl, "");
        EXPECT_NE(err.find("No control panel\n"), std::string::npos) << err;
        EXPECT_EQ(err.find("sd_controlpanels"), std::string::npos) << err;
    }
    s_ = marked();
    ASSERT_EQ(load('Y', 7), 0);
    EXPECT_STREQ(s_.cpurl, "");
    EXPECT_NE(take().find("Row failed (SELECT `protocol`, `port`, `request_uri`, `request_method`, `user_field`, "
                          "`username`, `passwd_field`, `extra_vars` FROM `sd_controlpanels` WHERE `id`='9'): Error 0: "
                          "\n"),
              std::string::npos);
}

// The address is written whole or not at all: 511 characters fit, 512 do
// not, and the encoded password counts with its encoded length.
TEST_F(Details, AddressThatDoesNotFitIsLeftEmpty) {
    // "https://entry-ip_address:2083" uri "?user=" USER "&pass=" PASS "&" extra, with a user name of 40 "@"
    // (120 characters encoded) and the password "p@ss" ("p%40ss")
    const std::string uri = "/" + chars(199, 'u'), user = chars(40, '@'), password = "p@ss";
    const size_t fixed = 29 + uri.size() + 6 + 120 + 6 + 6 + 1;
    server(5, {{"password", secret("password", password)}, {"controlpanel_id", "2"}});
    server(6, {{"password", secret("password", password)}, {"controlpanel_id", "3"}});
    // extra_vars is "x=" plus 141 'v', 143 characters, bringing the address to exactly 511.
    Cols fits = {{"protocol", "https"},  {"port", "2083"},          {"request_uri", uri}, {"request_method", "GET"},
                 {"user_field", "user"}, {"username", user},        {"passwd_field", "pass"},
                 {"extra_vars", "x=" + chars(511 - fixed - 2, 'v')}};
    Cols over = fits;
    // One more 'v' makes 512, one over the room, so no part of the address is written.
    over.back().second = "x=" + chars(512 - fixed - 2, 'v');
    panel(2, fits);
    panel(3, over);
    ASSERT_EQ(load('Y', 5), 0);
    std::string encoded_user;
    for (int i = 0; i < 40; ++i) encoded_user += "%40";
    EXPECT_EQ(std::string(s_.cpurl),
              "https://entry-ip_address:2083" + uri + "?user=" + encoded_user + "&pass=p%40ss&" + *fits.back().second);
    EXPECT_EQ(std::strlen(s_.cpurl), 511u);
    take();
    ASSERT_EQ(load('Y', 6), 0);
    std::string err = take();
    EXPECT_STREQ(s_.cpurl, "");
    EXPECT_NE(err.find("CP URL too long (512 characters, room for 511), left empty\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("CP URL: "), std::string::npos) << err;
}

// The login of the address survives any character: parsed back, the query
// parameters decode to the stored user name and the decrypted password.
TEST_F(Details, AddressParametersDecodeToTheLogin) {
    // Decodes each "%XX" as a hexadecimal byte and leaves every other character, including '+', as
    // it is, so a password survives only if the address encodes '+' and space with percent forms.
    auto decode = [](const std::string &s) {
        std::string out;
        for (size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '%' && i + 2 < s.size()) {
                out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                out += s[i];
            }
        }
        return out;
    };
    const std::vector<std::pair<std::string, std::string>> logins = {
        {"admin@example.com", "a&b=c#d"}, {"dom\\user name", "100% +/?:@"}, {"x&pass=evil", "ünï €'\""}};
    int id = 10;
    for (const auto &[user, password] : logins) {
        Cols cols = full_panel();
        for (auto &c : cols)
            if (c.first == "username") c.second = user;
        panel(id, cols);
        server(id, {{"password", secret("login " + std::to_string(id), password)},
                    {"controlpanel_id", std::to_string(id)}});
        s_ = marked();
        ASSERT_EQ(load('Y', id), 0);
        std::string url = s_.cpurl;
        // rfind with position 0 tests only for the prefix.
        ASSERT_EQ(url.rfind("https://entry-ip_address:2083/login/?", 0), 0u) << url;
        std::string query = url.substr(url.find('?') + 1);
        std::vector<std::string> params;
        // Splits at every '&'; an unencoded '&' in the user name or password would add a piece and
        // fail the count of 3.
        for (size_t start = 0;;) {
            size_t amp = query.find('&', start);
            params.push_back(query.substr(start, amp == std::string::npos ? std::string::npos : amp - start));
            if (amp == std::string::npos) break;
            start = amp + 1;
        }
        ASSERT_EQ(params.size(), 3u) << url;
        EXPECT_EQ(params[0].substr(0, 5), "user=");
        EXPECT_EQ(decode(params[0].substr(5)), user);
        EXPECT_EQ(params[1].substr(0, 5), "pass=");
        EXPECT_EQ(decode(params[1].substr(5)), password);
        EXPECT_EQ(params[2], "lang=en");
        ++id;
    }
}

// ------------------------------------------------------------------ datacenter, host, failures

TEST_F(Details, DatacenterAndHost) {
    // Server 5 names datacenter 4 and host 3, both present; server 6 names datacenter 0 and no
    // host; server 7 names a datacenter and host that do not exist.
    server(3, {{"name", "hostbox"}});
    server(5, {{"datacenter_id", "4"}, {"host_id", "3"}});
    server(6, {{"datacenter_id", "0"}});
    server(7, {{"datacenter_id", "8"}, {"host_id", "99"}});
    bvtest::insert(db_, "datacenters", {{"id", "4"}, {"name", "dc-east"}});

    // The host lookup uses the caller's host_id, set here to 3 to match the row.
    s_.host_id = 3;
    ASSERT_EQ(load('Y', 5), 0);
    EXPECT_STREQ(s_.datacenter, "dc-east");
    EXPECT_STREQ(s_.onhost, "hostbox");
    take();

    s_ = marked();  // host_id 0
    // Datacenter 0 and host_id 0 mean none: both fields are emptied, each absence is logged, and
    // neither lookup is issued.
    ASSERT_EQ(load('Y', 6), 0);
    std::string err = take();
    EXPECT_STREQ(s_.datacenter, "");
    EXPECT_STREQ(s_.onhost, "");
    EXPECT_TRUE(in_order(err, {"No datacenter\n", "Not on any host\n"}));
    EXPECT_EQ(err.find("sd_datacenters"), std::string::npos) << err;
    EXPECT_EQ(err.find("SELECT `name` FROM `sd_servers`"), std::string::npos) << err;

    s_ = marked();
    s_.host_id = 99;
    // A named datacenter or host with no row is reported as missing with error 0, and both fields
    // keep their markers.
    ASSERT_EQ(load('Y', 7), 0);
    err = take();
    EXPECT_STREQ(s_.datacenter, "entry-datacenter");
    EXPECT_STREQ(s_.onhost, "entry-onhost");
    EXPECT_TRUE(in_order(err, {"Row failed (SELECT `name` FROM `sd_datacenters` WHERE `id`='8'): Error 0: \n",
                               "Row failed (SELECT `name` FROM `sd_servers` WHERE `id`='99'): Error 0: \n"}));
}

// A lookup that fails is reported and the rest still loads.
TEST_F(Details, FailingLookupsAreReportedAndLoadingGoesOn) {
    server(3, {{"name", "hostbox"}});
    const std::string own_key = bvtest::ssh_keygen("-t ed25519", "");
    server(5, {{"controlpanel_id", "2"}, {"datacenter_id", "4"}, {"host_id", "3"}, {"ssh_private_key_id", "10"},
               {"ssh_key", secret("own key", own_key)}});
    panel(2, full_panel());
    // Without the datacenters table that lookup fails with the database's table-does-not-exist
    // error 1146; the address and the host still load and the datacenter field keeps its marker.
    db_.sql("DROP TABLE `sd_datacenters`");
    s_.host_id = 3;
    ASSERT_EQ(load('Y', 5), 0);
    std::string err = take();
    EXPECT_EQ(std::string(s_.cpurl), kLong);
    EXPECT_STREQ(s_.datacenter, "entry-datacenter");
    EXPECT_STREQ(s_.onhost, "hostbox");
    EXPECT_NE(err.find("Query failed (SELECT `name` FROM `sd_datacenters` WHERE `id`='4'): Error 1146: Table '" +
                       db_.name() + ".sd_datacenters' doesn't exist\n"),
              std::string::npos)
        << err;

    // A failed saved-key query leaves the server's own key, and a failed panel query empties
    // cpurl; the failures are logged in the order keys, panel, datacenter.
    db_.sql("DROP TABLE `sd_controlpanels`, `sd_ssh_private_keys`");
    s_ = marked();
    s_.host_id = 3;
    ASSERT_EQ(load('Y', 5), 0);
    err = take();
    EXPECT_STREQ(s_.cpurl, "");
    EXPECT_EQ(std::string(s_.ssh_private_key), own_key);
    EXPECT_STREQ(s_.onhost, "hostbox");
    EXPECT_TRUE(in_order(err, {"Query failed (SELECT `name`, `ssh_key`, `passphrase` FROM `sd_ssh_private_keys`",
                               "Query failed (SELECT `protocol`, `port`, ", "Query failed (SELECT `name` FROM "
                                                                             "`sd_datacenters`"}));
}

TEST_F(Details, FailingMainStatementEndsTheProcess) {
    // Without the address table the main statement itself fails, so the load is run in a child
    // whose exit status and output are captured in r.
    db_.sql("DROP TABLE `sd_ips`");
    auto r = bvtest::run_child([&] {
        load('Y', 5);
        std::printf("returned\n");
    });
    child_err(r.err);
    // The failure ends the child with status 1 before load() returns, so "returned" is never
    // printed; the user sees the general message on standard output and the query error goes to
    // standard error.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("returned"), std::string::npos);
    EXPECT_NE(r.out.find("An error occurred. Please contact administrator."), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Query failed (SELECT `password`, `enable_ssh`"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Error 1146: Table '" + db_.name() + ".sd_ips' doesn't exist\n"), std::string::npos) << r.err;
}

// The markers and messages are the catalogue's renderings.
TEST_F(Details, MarkersAndMessagesComeFromTheCatalogue) {
    // Maps the error marker and the missing-row message to other renderings; use() is called
    // inside the child so the catalogue applies only there.
    bvtest::Catalogue cat({{"{ERROR}", "{FEHLER}"}, {"Row failed (%s): Error %d: %s\n", "Zeile fehlt (%s): Fehler %d: %s\n"}});
    ASSERT_TRUE(cat.ok()) << cat.error();
    // "x" and "y" are not stored secrets, so both fail to decrypt, and datacenter 8 has no row.
    server(5, {{"password", "x"}, {"switch_pass", "y"}, {"datacenter_id", "8"}});
    auto r = bvtest::run_child([&] {
        cat.use();
        load('Y', 5);
        std::printf("[%s][%s]\n", s_.password, s_.switch_pass);
    });
    child_err(r.err);
    // Status 0 shows the load returned normally while both the marker and the message came out in
    // the catalogue's renderings.
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("[{FEHLER}][{FEHLER}]"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Zeile fehlt (SELECT `name` FROM `sd_datacenters` WHERE `id`='8'): Fehler 0: \n"),
              std::string::npos)
        << r.err;
}

}  // namespace
