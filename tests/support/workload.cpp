#include "support/workload.h"

#include "brivane/config.h"
#include "brivane/libbvs.h"

#include <mysql.h>
#include <openssl/evp.h>
#include <regex.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>

namespace bvtest {

namespace {

// The fixture has this many server rows. Server i gets main address 10.9.0.i and a second address
// 10.9.1.i, and ctx.server stays within 1..kServers.
constexpr int kServers = 5;

std::string str(int v) { return std::to_string(v); }

// The statements that fill one copy; {p} stands for the table prefix.
std::vector<std::string> fill_statements(int users) {
    // The timeout 45 and port 2222, the 'dir1' ldap row, the 'deploy' ssh user and the one plain
    // and one hashed command rule are the values the reader operations check.
    std::vector<std::string> s = {
        "INSERT INTO `{p}settings` (`name`, `value`) VALUES ('timeout', '45'), ('default_ssh_port', '2222'), "
        "('local_fp', ''), ('remote_fp', '')",
        "INSERT INTO `{p}servergroups` (`id`, `name`) VALUES (1, 'group1')",
        "INSERT INTO `{p}datacenters` (`id`, `name`) VALUES (1, 'dc1')",
        "INSERT INTO `{p}usergroup_servergroup_acls` (`usergroup_id`, `servergroup_id`) VALUES (1, 1)",
        "INSERT INTO `{p}ssh_users` (`id`, `username`) VALUES (1, 'deploy')",
        "INSERT INTO `{p}ldap` (`id`, `name`, `active`, `rank`) VALUES (1, 'dir1', 'Y', 1)",
        "INSERT INTO `{p}acl_functions` (`id`, `module_id`, `name`) VALUES (1, 1, 'bvsh'), (2, 1, 'scp')",
        "INSERT INTO `{p}usergroup_func_acls` (`usergroup_id`, `func_id`) VALUES (1, 1), (1, 2)",
        // "^rm -rf" in Base64, and one hashed rule
        "INSERT INTO `{p}commands` (`id`, `name`, `regex`, `hashed`) VALUES (1, 'rm', 'XnJtIC1yZg==', 'N'), "
        "(2, 'hashed', 'da39a3ee5e6b4b0d3255bfef95601890afd80709', 'Y')",
        "INSERT INTO `{p}commandgroup_commands` (`commandgroup_id`, `command_id`) VALUES (1, 1), (1, 2)",
    };
    for (int i = 1; i <= kServers; ++i) {
        s.push_back("INSERT INTO `{p}servers` (`id`, `name`, `servergroup_id`, `ssh_port`, `ssh_user`, "
                    "`datacenter_id`) VALUES (" + str(i) + ", 'srv" + str(i) + "', 1, 22, 'root', 1)");
        s.push_back("INSERT INTO `{p}ips` (`server_id`, `ip`, `main`) VALUES (" + str(i) + ", '10.9.0." + str(i) +
                    "', 1), (" + str(i) + ", '10.9.1." + str(i) + "', 0)");
    }
    std::string u = "INSERT INTO `{p}users` (`id`, `username`, `usergroup_id`, `status`) VALUES ";
    std::string pr = "INSERT INTO `{p}preferences` (`user_id`, `name`, `value`) VALUES ";
    std::string acl = "INSERT INTO `{p}user_func_acls` (`user_id`, `func_id`, `access`) VALUES ";
    // For users = 3 this gives users 1 to 3, mexec_history values 10, 20 and 30
    // (op_load_preferences expects 10 × user), and an 'N' entry for function 2 per user, which
    // op_load_acl expects to read back as scp 'N'.
    for (int i = 1; i <= users; ++i) {
        const std::string sep = i > 1 ? ", " : "";
        u += sep + "(" + str(i) + ", 'user" + str(i) + "', 1, 1)";
        pr += sep + "(" + str(i) + ", 'mexec_history', '" + str(10 * i) + "')";
        acl += sep + "(" + str(i) + ", 2, 'N')";  // the group's scp, withdrawn
    }
    s.push_back(u);
    s.push_back(pr);
    s.push_back(acl);
    // where replicated changes are seen applied
    s.push_back("CREATE TABLE `{p}applied` (`id` INT UNSIGNED NOT NULL AUTO_INCREMENT, `what` VARCHAR(200) NOT NULL, "
                "PRIMARY KEY (`id`)) ENGINE=InnoDB");
    // Each update of a users row adds exactly one applied row. The CASE takes the first changed
    // column in the order priv, last_login_from, gac_last, status, and an update that changes none
    // of these gives act:id. <=> compares with NULL allowed, so a change from NULL still counts.
    // The heads match the R lines and queued_key.
    s.push_back(
        "CREATE TRIGGER `{p}users_applied` AFTER UPDATE ON `{p}users` FOR EACH ROW INSERT INTO `{p}applied` (`what`) "
        "VALUES (CASE WHEN NOT (NEW.`priv` <=> OLD.`priv`) THEN CONCAT('sct:', NEW.`id`, ':', NEW.`priv`) "
        "WHEN NOT (NEW.`last_login_from` <=> OLD.`last_login_from`) THEN CONCAT('login:', NEW.`id`, ':', "
        "NEW.`last_login_from`) "
        "WHEN NOT (NEW.`gac_last` <=> OLD.`gac_last`) THEN CONCAT('gac:', NEW.`id`, ':', NEW.`gac_last`) "
        "WHEN NOT (NEW.`status` <=> OLD.`status`) THEN CONCAT('suspend:', NEW.`id`, ':', "
        "IFNULL(NEW.`suspend_reason`, '')) "
        "ELSE CONCAT('act:', NEW.`id`) END)");
    s.push_back("CREATE TRIGGER `{p}authlogs_applied` AFTER INSERT ON `{p}authlogs` FOR EACH ROW INSERT INTO "
                "`{p}applied` (`what`) VALUES (CONCAT('auth:', IFNULL(NEW.`reason`, '')))");
    s.push_back("CREATE TRIGGER `{p}servers_applied` AFTER UPDATE ON `{p}servers` FOR EACH ROW INSERT INTO "
                "`{p}applied` (`what`) VALUES (CONCAT('fp:', NEW.`id`, ':', IFNULL(NEW.`fingerprint`, '')))");
    return s;
}

// Lowercase hex of the SHA-1 digest, two characters per byte, so 40 characters. The result
// predicts the gac_last value that op_check_gac_reuse expects.
std::string sha1_hex(const std::string &text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(text.data(), text.size(), md, &n, EVP_sha1(), nullptr) != 1) throw std::runtime_error("sha1");
    static const char *digits = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        out += digits[md[i] >> 4];
        out += digits[md[i] & 15];
    }
    return out;
}

std::string id_text(my_ulonglong id) { return std::to_string(static_cast<unsigned long long>(id)); }

// A created row: its identifier line, and the result text.
std::string created(Ctx &c, const char *table, my_ulonglong id, const char *keycol, const std::string &key) {
    if (id == 0) return "0";
    c.line("I %s %s %s %s", table, id_text(id).c_str(), keycol, key.c_str());
    return "id=" + id_text(id);
}

// ---- the operations ----

std::string op_load_settings(Ctx &c) {
    auto s = std::make_unique<SETTINGS>();
    load_settings(s.get());
    // A mismatch is written as a BAD line for the test to report, and the call still returns
    // normally.
    if (s->timeout != 45 || s->default_ssh_port != 2222)
        c.line("BAD load_settings timeout=%d default_ssh_port=%d", s->timeout, s->default_ssh_port);
    return "-";
}

std::string op_load_ldapsettings(Ctx &c) {
    ldapsettings l{};
    load_ldapsettings(&l, 0);
    if (l.id != 1 || std::strcmp(l.name, "dir1") != 0) c.line("BAD load_ldapsettings id=%d name=%s", l.id, l.name);
    return "-";
}

std::string op_load_clsettings(Ctx &c) {
    clsettings cl{};
    int r = load_clsettings(&cl);
    if (r != -1 && (r != 0 || std::strcmp(cl.remote_ip, "127.0.0.1") != 0)) c.line("BAD load_clsettings remote_ip=%s", cl.remote_ip);
    return str(r);
}

std::string op_load_preferences(Ctx &c) {
    preferences pr{};
    load_preferences(&pr, c.user());
    if (pr.mexec_history != 10 * c.user()) c.line("BAD load_preferences mexec_history=%d", pr.mexec_history);
    return "-";
}

std::string op_load_acl(Ctx &c) {
    acl a;
    // Filling with 'N' and setting scp to 'Y' first means the check can only pass if load_acl
    // writes bvsh as 'Y' and scp as 'N'.
    std::memset(&a, 'N', sizeof a);
    a.scp = 'Y';
    load_acl(&a);
    if (a.bvsh != 'Y' || a.scp != 'N' || a.sftp != 'N') c.line("BAD load_acl bvsh=%c scp=%c sftp=%c", a.bvsh, a.scp, a.sftp);
    return "-";
}

std::string op_load_cmd_guard_rules(Ctx &c) {
    std::vector<regex_t> preg(MAX_REGEX);
    std::vector<char *> hashes(MAX_REGEX, nullptr);
    SETTINGS s{};
    s.cmd_guard = 1;
    int rules = -1, hashed = -1;
    int r = load_cmd_guard_rules(1, &s, preg.data(), &rules, hashes.data(), &hashed);
    // One plain rule and one hashed rule are what the fixture's commandgroup 1 holds.
    if (r != 0 || rules != 1 || hashed != 1) {  // (a failure ends the process)
        c.line("BAD load_cmd_guard_rules result=%d rules=%d hashes=%d", r, rules, hashed);
    } else if (regexec(&preg[0], "rm -rf /", 0, nullptr, 0) != 0 || regexec(&preg[0], "ls", 0, nullptr, 0) == 0) {
        c.line("BAD load_cmd_guard_rules the rule does not match as stored");
    }
    // Only the entries that were loaded are freed.
    if (rules > 0) free_regex(rules, preg.data());
    if (hashed > 0) free_hashes(hashed, hashes.data());
    return str(r);
}

std::string op_load_server_details(Ctx &c) {
    auto s = std::make_unique<SERVER>();
    s->id = c.server;
    SETTINGS settings{};
    int r = load_server_details(s.get(), 'Y', &settings);
    if (r != 0 || s->group_id != 1 || s->port != 22 || std::strcmp(s->datacenter, "dc1") != 0)
        c.line("BAD load_server_details result=%d group_id=%d port=%d datacenter=%s", r, s->group_id, s->port,
               s->datacenter);
    return str(r);
}

std::string op_get_server_by_ip(Ctx &c) {
    auto s = std::make_unique<SERVER>();
    // Looks the server up by its second address 10.9.1.N and expects its main address 10.9.0.N
    // back; -2 is the failure result this entry allows.
    int r = get_server_by_ip(s.get(), ("10.9.1." + str(c.server)).c_str());
    if (r != -2 && (r != 1 || s->id != c.server || std::strcmp(s->ip_address, ("10.9.0." + str(c.server)).c_str()) != 0))
        c.line("BAD get_server_by_ip result=%d id=%d ip=%s", r, s->id, s->ip_address);
    return str(r);
}

std::string op_get_server_by_name(Ctx &c) {
    auto s = std::make_unique<SERVER>();
    int r = get_server_by_name(s.get(), ("srv" + str(c.server)).c_str());
    if (r != -2 && (r != 1 || s->id != c.server || std::strcmp(s->group, "group1") != 0))
        c.line("BAD get_server_by_name result=%d id=%d group=%s", r, s->id, s->group);
    return str(r);
}

std::string op_load_ssh_user(Ctx &c) {
    auto u = std::make_unique<SSHUSER>();
    int r = load_ssh_user(u.get(), 1, nullptr);
    if (r != -1 && (r != 0 || std::strcmp(u->username, "deploy") != 0)) c.line("BAD load_ssh_user result=%d username=%s", r, u->username);
    return str(r);
}

std::string op_user_check(Ctx &c) {
    auto u = std::make_unique<USER>();
    u->id = c.user();
    user_check(u.get());
    return "-";
}

std::string op_suspend_user(Ctx &c) {
    auto u = std::make_unique<USER>();
    u->id = c.user();
    const std::string reason = "gone-" + c.tag();
    // The R and X lines are written before the call, so the trail holds the expected effects even
    // when the call does not come back.
    c.line("R suspend:%d:%s", c.user(), reason.c_str());
    c.line("X users id %d status 0", c.user());
    c.line("X users id %d suspend_reason %s", c.user(), reason.c_str());
    suspend_user(u.get(), reason.c_str());
    return "-";
}

std::string op_update_sct(Ctx &c) {
    // j + 1 is never 0 and is different at each step.
    const int sct = c.j + 1;
    c.line("R sct:%d:%d", c.user(), sct);
    c.line("X users id %d priv %d", c.user(), sct);
    update_sct(sct, c.user());
    return "-";
}

std::string op_update_last_login(Ctx &c) {
    const std::string ip = "10." + str(c.p) + "." + str(c.j / 256) + "." + str(c.j % 256);
    c.line("R login:%d:%s", c.user(), ip.c_str());
    c.line("X users id %d last_login_from %s", c.user(), ip.c_str());
    update_last_login(ip.c_str(), c.user());
    return "-";
}

std::string op_update_last_activity(Ctx &c) {
    c.line("R act:%d", c.user());
    update_last_activity(c.user());
    return "-";
}

std::string op_check_gac_reuse(Ctx &c) {
    // The code is unique per tag, and the row is expected to hold its SHA-1 rather than the code
    // itself.
    const std::string code = "code-" + c.tag();
    const std::string hash = sha1_hex(code);
    c.line("R gac:%d:%s", c.user(), hash.c_str());
    c.line("X users id %d gac_last %s", c.user(), hash.c_str());
    int r = check_gac_reuse(nullptr, code.c_str(), c.user());
    // Each code is new, so the call is expected to report no reuse (0).
    if (r != 0) c.line("BAD check_gac_reuse result=%d", r);
    return str(r);
}

std::string op_log_auth(Ctx &c) {
    const std::string tag = c.tag(), name = "user" + str(c.user());
    c.line("R auth:%s", tag.c_str());
    c.line("C authlogs reason %s username %s", tag.c_str(), name.c_str());
    c.line("C authlogs reason %s user_id %d", tag.c_str(), c.user());
    c.line("C authlogs reason %s status success", tag.c_str());
    // The uid is 1000 + p. The reason is the tag, which the C lines use to find the authlogs row,
    // and the address value carries a single quote through the SQL.
    log_auth(static_cast<uid_t>(1000 + c.p), name.c_str(), c.user(), 1, "it's@example.org", "login", "success",
             tag.c_str(), "ssh", "127.0.0.2", "10.9.0.1", "node1", "active", 0);
    return "-";
}

std::string op_add_fingerprint(Ctx &c) {
    auto s = std::make_unique<SERVER>();
    s->id = c.server;
    std::snprintf(s->name, sizeof s->name, "srv%d", c.server);
    const std::string print = "fp-" + c.tag();
    c.line("R fp:%d:%s", c.server, print.c_str());
    add_fingerprint(s.get(), print.c_str());
    return "-";
}

std::string op_add_local_fingerprint(Ctx &c) { return str(add_local_fingerprint(("lf-" + c.tag()).c_str())); }
std::string op_add_remote_fingerprint(Ctx &c) { return str(add_remote_fingerprint(("rf-" + c.tag()).c_str())); }

std::string op_add_gwactivity(Ctx &c) {
    // For p = 2 and j = 17 this gives uid 2017, which stays unique per process while j < 1000. The
    // remote port is j as text.
    const int uid = c.p * 1000 + c.j;
    const std::string ip = "10." + str(c.p) + ".0." + str(c.j % 256), port = str(c.j);
    c.line("C gwactivity_logs uid %d remote_ip %s", uid, ip.c_str());
    c.line("C gwactivity_logs uid %d remote_port %s", uid, port.c_str());
    c.line("C gwactivity_logs uid %d local_port 22", uid);
    c.line("C gwactivity_logs uid %d status FAILED", uid);
    my_ulonglong id = add_gwactivity(uid, ip.c_str(), port.c_str(), "127.0.0.1", "22");
    // The new id goes into c.gw so later updates and child records refer to it. A failed insert
    // keeps the previous value, and with c.gw still 0, needs asks for add_gwactivity again at the
    // next step.
    if (id != 0) c.gw = id;
    return created(c, "gwactivity_logs", id, "uid", str(uid));
}

// The key of the row an updating call names (the identifier; a test finds
// the row by it).
std::string op_update_gwactivity_userstatus(Ctx &c) {
    const std::string status = "ok-" + c.tag();
    // X lines find the row by its numeric id.
    c.line("X gwactivity_logs id %s user_id %d", id_text(c.gw).c_str(), c.user());
    c.line("X gwactivity_logs id %s status %s", id_text(c.gw).c_str(), status.c_str());
    update_gwactivity_userstatus(c.gw, c.user(), status.c_str());
    return "-";
}

std::string op_update_gwactivity_idle(Ctx &c) {
    c.line("X gwactivity_logs id %s idle_time %d", id_text(c.gw).c_str(), c.j);
    update_gwactivity_idle(c.gw, c.j);
    return "-";
}

std::string op_update_gwactivity_remote(Ctx &c) {
    // The + 7 offset keeps remote_time different from the idle_time written at the same step.
    c.line("X gwactivity_logs id %s remote_time %d", id_text(c.gw).c_str(), c.j + 7);
    update_gwactivity_remote(c.gw, c.j + 7);
    return "-";
}

std::string op_add_serveractivity(Ctx &c) {
    const std::string type = "ssh-" + c.tag();
    c.line("C serveractivity_logs type %s gwactivity_id %s", type.c_str(), id_text(c.gw).c_str());
    c.line("C serveractivity_logs type %s server_id %d", type.c_str(), c.server);
    c.line("C serveractivity_logs type %s status FAILED", type.c_str());
    my_ulonglong id = add_serveractivity(c.gw, c.user(), c.server, type.c_str());
    // A zero id keeps the previous c.sa value.
    if (id != 0) c.sa = id;
    return created(c, "serveractivity_logs", id, "type", type);
}

std::string op_update_serveractivity_status(Ctx &c) {
    const std::string status = "st-" + c.tag();
    c.line("X serveractivity_logs id %s status %s", id_text(c.sa).c_str(), status.c_str());
    update_serveractivity_status(c.sa, status.c_str());
    return "-";
}

std::string op_update_serveractivity_idle(Ctx &c) {
    c.line("X serveractivity_logs id %s input_idle_time %d", id_text(c.sa).c_str(), c.j);
    c.line("X serveractivity_logs id %s output_idle_time %d", id_text(c.sa).c_str(), c.j + 1);
    update_serveractivity_idle(c.sa, c.j, c.j + 1);
    return "-";
}

std::string op_add_scplog(Ctx &c) {
    // The single quote in the source path goes through the SQL. The destination path, which is
    // unique per tag, is the key the C lines use.
    const std::string src = "/src/it's-" + c.tag(), dst = "/dst/" + c.tag();
    const unsigned long bytes = static_cast<unsigned long>(c.j) * 100;
    c.line("C scplogs dst_file_path %s src_file_path %s", dst.c_str(), src.c_str());
    c.line("C scplogs dst_file_path %s gwactivity_id %s", dst.c_str(), id_text(c.gw).c_str());
    c.line("C scplogs dst_file_path %s status Started", dst.c_str());
    c.line("C scplogs dst_file_path %s bytes %lu", dst.c_str(), bytes);
    // The destination server is the next one, and server 5 wraps to 1.
    my_ulonglong id = add_scplog(c.gw, c.user(), c.server, c.server % kServers + 1, src.c_str(), dst.c_str(), bytes);
    if (id != 0) c.sc = id;
    return created(c, "scplogs", id, "dst_file_path", dst);
}

std::string op_update_scplog(Ctx &c) {
    const std::string status = "done-" + c.tag();
    c.line("X scplogs id %s status %s", id_text(c.sc).c_str(), status.c_str());
    update_scplog(c.sc, status.c_str());
    return "-";
}

std::string op_update_scplog_bytes(Ctx &c) {
    // j × 1000 + 1 is never equal to the j × 100 that add_scplog wrote; for j = 0 these are 0 and
    // 1.
    const unsigned long bytes = static_cast<unsigned long>(c.j) * 1000 + 1;
    c.line("X scplogs id %s bytes %lu", id_text(c.sc).c_str(), bytes);
    update_scplog_bytes(c.sc, bytes);
    return "-";
}

std::string op_begin_sshlog(Ctx &c) {
    // The mexecid is unique per tag and is the key of the sshlogs row.
    const std::string file = "/var/log/bv/" + c.tag() + ".log", mexec = "mx-" + c.tag();
    c.line("C sshlogs mexecid %s file %s", mexec.c_str(), file.c_str());
    c.line("C sshlogs mexecid %s serveractivity_id %s", mexec.c_str(), id_text(c.sa).c_str());
    c.line("C sshlogs mexecid %s status begin", mexec.c_str());
    my_ulonglong id = begin_sshlog(c.sa, c.user(), c.server, "root", "ssh", file.c_str(), 1, mexec.c_str());
    // c.sl is the id that end_sshlog updates; a failed insert keeps the previous one.
    if (id != 0) c.sl = id;
    return created(c, "sshlogs", id, "mexecid", mexec);
}

std::string op_end_sshlog(Ctx &c) {
    c.line("X sshlogs id %s status end", id_text(c.sl).c_str());
    end_sshlog(c.sl);
    return "-";
}

std::string op_add_binlog(Ctx &c) {
    // The param has spaces and a quote; the C line keeps them because read_trail splits C lines
    // only five times.
    const std::string object = "obj-" + c.tag(), param = "it's a param-" + c.tag();
    c.line("C blogs object %s action act", object.c_str());
    c.line("C blogs object %s param %s", object.c_str(), param.c_str());
    return str(add_binlog(object.c_str(), "act", param.c_str()));
}

// Each macro expands to two adjacent strings that fill two Op fields: a statement that renames the
// table or column to _gone and one that renames it back.
#define RENAME(t) "RENAME TABLE `{p}" t "` TO `{p}" t "_gone`", "RENAME TABLE `{p}" t "_gone` TO `{p}" t "`"
#define RENAME_COLUMN(t, c)                                                              \
    "ALTER TABLE `{p}" t "` RENAME COLUMN `" c "` TO `" c "_gone`",                      \
        "ALTER TABLE `{p}" t "` RENAME COLUMN `" c "_gone` TO `" c "`"

constexpr Policy E = Policy::Ends, R = Policy::Returns;

// Gives one entry per library call. The first flag is true only in the replicated group, and the
// second flag is true for every writer. The rename pair moves a table or column that the call uses
// out of the way and then back.
const std::vector<Op> kOps = {
    // readers
    {"load_settings", false, false, E, E, "", RENAME("settings"), 0, "", op_load_settings},
    {"load_ldapsettings", false, false, E, E, "", RENAME("ldap"), 0, "", op_load_ldapsettings},
    {"load_clsettings", false, false, R, R, "-1", RENAME_COLUMN("settings", "value"), 0, "", op_load_clsettings},
    {"load_preferences", false, false, E, E, "", RENAME("preferences"), 0, "", op_load_preferences},
    {"load_acl", false, false, E, E, "", RENAME("usergroup_func_acls"), 0, "", op_load_acl},
    {"load_cmd_guard_rules", false, false, E, E, "", RENAME_COLUMN("commands", "hashed"), 0, "", op_load_cmd_guard_rules},
    {"load_server_details", false, false, E, E, "", RENAME("servers"), 1, "0", op_load_server_details},
    {"get_server_by_ip", false, false, E, R, "-2", RENAME("ips"), 2, "1", op_get_server_by_ip},
    {"get_server_by_name", false, false, E, R, "-2", RENAME("servergroups"), 1, "1", op_get_server_by_name},
    {"load_ssh_user", false, false, E, R, "-1", RENAME("ssh_users"), 0, "", op_load_ssh_user},
    {"user_check", false, false, E, E, "", RENAME_COLUMN("users", "status"), 0, "", op_user_check},
    // account state and authentication, replicated
    {"suspend_user", true, true, E, E, "", RENAME_COLUMN("users", "suspend_reason"), 0, "", op_suspend_user},
    {"update_sct", true, true, E, E, "", RENAME_COLUMN("users", "priv"), 0, "", op_update_sct},
    {"update_last_login", true, true, E, E, "", RENAME_COLUMN("users", "last_login_at"), 0, "", op_update_last_login},
    {"update_last_activity", true, true, E, E, "", RENAME_COLUMN("users", "last_activity"), 0, "", op_update_last_activity},
    {"check_gac_reuse", true, true, E, E, "", RENAME_COLUMN("users", "gac_last"), 0, "", op_check_gac_reuse},
    {"log_auth", true, true, E, R, "-", RENAME("authlogs"), 0, "", op_log_auth},
    {"add_fingerprint", true, true, E, E, "", RENAME_COLUMN("servers", "fingerprint"), 0, "", op_add_fingerprint},
    // node fingerprints, not replicated
    {"add_local_fingerprint", false, true, R, R, "-1", RENAME("settings"), 0, "", op_add_local_fingerprint},
    {"add_remote_fingerprint", false, true, R, R, "-1", RENAME_COLUMN("settings", "name"), 0, "", op_add_remote_fingerprint},
    // activity records, not replicated
    {"add_gwactivity", false, true, E, R, "0", RENAME("gwactivity_logs"), 0, "", op_add_gwactivity},
    {"update_gwactivity_userstatus", false, true, E, R, "-", RENAME_COLUMN("gwactivity_logs", "user_id"), 0, "",
     op_update_gwactivity_userstatus},
    {"update_gwactivity_idle", false, true, E, R, "-", RENAME_COLUMN("gwactivity_logs", "idle_time"), 0, "",
     op_update_gwactivity_idle},
    {"update_gwactivity_remote", false, true, E, R, "-", RENAME_COLUMN("gwactivity_logs", "remote_time"), 0, "",
     op_update_gwactivity_remote},
    {"add_serveractivity", false, true, E, R, "0", RENAME("serveractivity_logs"), 0, "", op_add_serveractivity},
    {"update_serveractivity_status", false, true, E, R, "-", RENAME_COLUMN("serveractivity_logs", "status"), 0, "",
     op_update_serveractivity_status},
    {"update_serveractivity_idle", false, true, E, R, "-", RENAME_COLUMN("serveractivity_logs", "input_idle_time"), 0, "",
     op_update_serveractivity_idle},
    {"add_scplog", false, true, E, R, "0", RENAME_COLUMN("scplogs", "bytes"), 0, "", op_add_scplog},
    {"update_scplog", false, true, E, R, "-", RENAME("scplogs"), 0, "", op_update_scplog},
    {"update_scplog_bytes", false, true, E, R, "-", RENAME_COLUMN("scplogs", "bytes"), 0, "", op_update_scplog_bytes},
    {"begin_sshlog", false, true, E, R, "0", RENAME("sshlogs"), 0, "", op_begin_sshlog},
    {"end_sshlog", false, true, E, R, "-", RENAME_COLUMN("sshlogs", "status"), 0, "", op_end_sshlog},
    {"add_binlog", false, true, R, R, "-1", RENAME("blogs"), 0, "", op_add_binlog},
};

#undef RENAME
#undef RENAME_COLUMN

// How often each operation comes up in a mix (suspend_user only at the
// end: a suspended user's next user_check would end its process).
const std::map<std::string, int> kWeights = {
    {"load_settings", 4}, {"load_ldapsettings", 2}, {"load_clsettings", 2}, {"load_preferences", 2},
    {"load_acl", 3}, {"load_cmd_guard_rules", 2}, {"load_server_details", 3}, {"get_server_by_ip", 3},
    {"get_server_by_name", 3}, {"load_ssh_user", 2}, {"user_check", 4},
    {"update_sct", 4}, {"update_last_login", 4}, {"update_last_activity", 4}, {"check_gac_reuse", 4},
    {"log_auth", 8}, {"add_fingerprint", 3}, {"add_local_fingerprint", 1}, {"add_remote_fingerprint", 1},
    {"add_gwactivity", 6}, {"update_gwactivity_userstatus", 3}, {"update_gwactivity_idle", 3},
    {"update_gwactivity_remote", 2}, {"add_serveractivity", 5}, {"update_serveractivity_status", 3},
    {"update_serveractivity_idle", 3}, {"add_scplog", 3}, {"update_scplog", 2}, {"update_scplog_bytes", 2},
    {"begin_sshlog", 3}, {"end_sshlog", 2}, {"add_binlog", 3},
};

// The creating operation an updating one needs first.
const char *needs(const std::string &op, const Ctx &c) {
    // Walks the chains gw → sa → sl and gw → sc and returns the first missing link. For example,
    // end_sshlog with no ids gives add_gwactivity, then add_serveractivity, then begin_sshlog on
    // the following steps. Null means the picked operation can run now.
    if (op.rfind("update_gwactivity", 0) == 0 && c.gw == 0) return "add_gwactivity";
    if (op == "add_serveractivity" && c.gw == 0) return "add_gwactivity";
    if (op == "add_scplog" && c.gw == 0) return "add_gwactivity";
    if (op.rfind("update_serveractivity", 0) == 0 && c.sa == 0) return c.gw == 0 ? "add_gwactivity" : "add_serveractivity";
    if (op == "begin_sshlog" && c.sa == 0) return c.gw == 0 ? "add_gwactivity" : "add_serveractivity";
    if (op.rfind("update_scplog", 0) == 0 && c.sc == 0) return c.gw == 0 ? "add_gwactivity" : "add_scplog";
    if (op == "end_sshlog" && c.sl == 0) {
        if (c.gw == 0) return "add_gwactivity";
        return c.sa == 0 ? "add_serveractivity" : "begin_sshlog";
    }
    return nullptr;
}

// Splits at most max − 1 times, so the last field keeps the rest of the line, spaces included. "C
// t k v col a b" with max 6 gives C, t, k, v, col and "a b".
std::vector<std::string> split(const std::string &line, char sep, std::size_t max) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (out.size() + 1 < max) {
        std::size_t next = line.find(sep, at);
        if (next == std::string::npos) break;
        out.push_back(line.substr(at, next - at));
        at = next + 1;
    }
    out.push_back(line.substr(at));
    return out;
}

}  // namespace

std::string with_prefix(std::string s, const std::string &prefix) {
    // Replaces every {p}. The prefix must not contain "{p}", because the replaced text is searched
    // again.
    for (std::size_t at; (at = s.find("{p}")) != std::string::npos;) s.replace(at, 3, prefix);
    return s;
}

// Each statement runs on the main database and then on every copy before the next one starts, so
// all of them get the same rows and triggers in the same order.
void populate(TestDb &db, const std::vector<Server> &copies, int users) {
    for (const std::string &s : fill_statements(users)) {
        const std::string stmt = with_prefix(s, db.prefix());
        db.sql(stmt);
        for (const Server &c : copies) db.sql_on(c, stmt);
    }
}

std::string queued_key(const std::string &statement, const std::string &prefix) {
    // POSIX extended patterns, anchored; the key is made of the captures
    // in the order given (a table prefix holds only letters, digits and _)
    struct Kind {
        std::string pattern;
        const char *head;
        int first, second;  // capture numbers (0: none)
    };
    // Each pattern is written in the text form of the library's statement for that change. The
    // captures then give the id and value in the same places that the matching trigger's CONCAT
    // uses.
    const std::string users = "^UPDATE `" + prefix + "users` SET ";
    const Kind kinds[] = {
        {users + "`priv`='([0-9]+)' WHERE `id`='([0-9]+)'$", "sct:", 2, 1},
        {users + "`last_login_at`='[^']*', `last_login_from`='([^']*)', .* WHERE `id`='([0-9]+)'$", "login:", 2, 1},
        {users + "last_activity='[0-9]+' WHERE `id`='([0-9]+)'$", "act:", 1, 0},
        {users + "gac_ts = '[0-9]+', gac_last = '([0-9a-f]+)' WHERE id = '([0-9]+)'$", "gac:", 2, 1},
        {users + "`status`='0', `suspend_reason`='([^']*)' WHERE `id`='([0-9]+)'$", "suspend:", 2, 1},
        {"^INSERT INTO `" + prefix + "authlogs` SET .*, `reason` = '([^']*)'.*$", "auth:", 1, 0},
        {"^UPDATE `" + prefix + "servers` SET `fingerprint`='([^']*)' WHERE `id`='([0-9]+)'$", "fp:", 2, 1},
    };
    for (const Kind &k : kinds) {
        regex_t re;
        // Patterns are compiled for each call and freed at once. The offsets in m point into
        // statement, so they stay valid after regfree.
        if (regcomp(&re, k.pattern.c_str(), REG_EXTENDED) != 0) throw std::runtime_error("bad pattern " + k.pattern);
        regmatch_t m[3];
        const bool hit = regexec(&re, statement.c_str(), 3, m, 0) == 0;
        regfree(&re);
        if (!hit) continue;
        auto capture = [&](int i) {
            return statement.substr(static_cast<std::size_t>(m[i].rm_so),
                                    static_cast<std::size_t>(m[i].rm_eo - m[i].rm_so));
        };
        // With prefix t, "UPDATE `tusers` SET `priv`='3' WHERE `id`='7'" gives capture 1 = 3 and
        // capture 2 = 7, and with first = 2 and second = 1 the key is sct:7:3, as the trigger
        // writes it.
        std::string key = k.head;
        key += capture(k.first);
        // A zero second number gives a one-part key such as act:7.
        if (k.second) {
            key += ":";
            key += capture(k.second);
        }
        return key;
    }
    // An empty key means the statement is not one the triggers tag.
    return {};
}

std::string Ctx::tag() const {
    // For p = 3 and j = 12 this gives "p3-12", which makes values unique per process and step.
    std::string t = "p";
    t += std::to_string(p);
    t += "-";
    t += std::to_string(j);
    return t;
}

void Ctx::line(const char *fmt, ...) {
    // With no log, operations run without writing a trail. Flushing after each line keeps every
    // finished line in the file even if the process ends during the next call.
    if (!log) return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(log, fmt, ap);
    va_end(ap);
    std::fputc('\n', log);
    std::fflush(log);
}

const std::vector<Op> &operations() { return kOps; }

const Op &operation(const std::string &name) {
    for (const Op &o : kOps)
        if (name == o.name) return o;
    throw std::runtime_error("no operation " + name);
}

void become(const Ctx &ctx) {
    // Sets the library's global my_user to this context's user in group 1, with every other field
    // zeroed, before any operation runs.
    std::memset(&my_user, 0, sizeof my_user);
    my_user.id = ctx.user();
    my_user.group_id = 1;
}

int run_mix(Ctx &ctx, int count, bool last_suspends) {
    become(ctx);
    // A seed of 1000 + p makes each process's sequence repeatable and different from the others.
    // Because kWeights is a std::map, the names come in sorted order, so the same index always
    // means the same operation.
    std::mt19937 rng(static_cast<unsigned>(1000 + ctx.p));
    std::vector<std::string> names;
    std::vector<int> weights;
    for (const auto &[name, w] : kWeights) {
        names.push_back(name);
        weights.push_back(w);
    }
    std::discrete_distribution<int> pick(weights.begin(), weights.end());
    for (ctx.j = 0; ctx.j < count; ++ctx.j) {
        // The server cycles with the step: for p = 2 and j = 4, 1 + 6 % 5 gives 2.
        ctx.server = 1 + (ctx.p + ctx.j) % kServers;
        // suspend_user is never drawn and is used only as the last step. needs can still replace
        // it with a creating operation, but that only happens for operations that depend on
        // earlier records.
        std::string name = last_suspends && ctx.j == count - 1 ? "suspend_user" : names[static_cast<std::size_t>(pick(rng))];
        if (const char *first = needs(name, ctx)) name = first;
        const Op &op = operation(name);
        // The offset of descriptor 2 before and after the call lets a test take out exactly what
        // the call wrote to standard error; lseek gives -1 when stderr cannot seek.
        ctx.line("B %d %s %ld", ctx.j, op.name, static_cast<long>(::lseek(2, 0, SEEK_CUR)));
        const std::string result = op.call(ctx);
        ctx.line("E %d %s %ld %s", ctx.j, op.name, static_cast<long>(::lseek(2, 0, SEEK_CUR)), result.c_str());
    }
    return count;
}

// Lines of unknown kind or with too few fields are skipped. A B line with no E after it leaves
// open_op set to the call that never wrote its E line, and calls counts only the calls that did.
Trail read_trail(const std::string &path) {
    Trail t;
    std::ifstream in(path);
    std::string line;
    std::string open;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        // C, X and E lines are split into six fields so the last one keeps its spaces; other kinds
        // are split into four.
        const std::vector<std::string> f = split(line, ' ', line[0] == 'C' || line[0] == 'X' || line[0] == 'E' ? 6 : 4);
        const std::string &kind = f[0];
        if (kind == "B" && f.size() >= 4) {
            Trail::Call c;
            c.j = std::stoi(f[1]);
            c.op = f[2];
            c.from = std::stol(f[3]);
            t.sequence.push_back(c);
            t.open_op = f[2];
        } else if (kind == "E" && f.size() >= 5 && !t.sequence.empty()) {
            Trail::Call &c = t.sequence.back();
            c.to = std::stol(f[3]);
            // The result is everything after the fourth space. The search starts at 2, after the
            // space that follows the kind letter, so a result containing spaces stays whole.
            c.result = line.substr(line.find(' ', line.find(' ', line.find(' ', 2) + 1) + 1) + 1);
            c.returned = true;
            t.open_op.clear();
            ++t.calls[f[2]];
        } else if (kind == "R" && f.size() >= 2) {
            // R lines keep their text after "R ", which is the tag expected in the applied table.
            t.replicated.push_back(line.substr(2));
        } else if (kind == "I" && f.size() >= 3) {
            t.ids[f[1]].push_back(std::stoull(f[2]));
            const std::vector<std::string> g = split(line, ' ', 5);
            if (g.size() == 5) t.rows[{g[1], "id", g[2]}][g[3]] = g[4];
        } else if ((kind == "C" || kind == "X") && f.size() == 6) {
            // rows maps (table, key column, key value) to expected column values. A later line for
            // the same column replaces the earlier value.
            t.rows[{f[1], f[2], f[3]}][f[4]] = f[5];
        } else if (kind == "BAD") {
            // The text after "BAD ".
            t.bad.push_back(line.substr(4));
        }
    }
    return t;
}

// Returns the tags the triggers wrote on that copy, in insertion order, with NULL read as "".
std::vector<std::string> applied(const TestDb &db, const Server &copy) {
    std::vector<std::string> out;
    for (const Row &r : db.rows_on(copy, "SELECT `what` FROM `" + db.table("applied") + "` ORDER BY `id`"))
        out.push_back(r.at(0).value_or(""));
    return out;
}

int connections(const Server &s) {
    // The global THREADS_CONNECTED count. The function throws unless exactly one non-NULL value
    // comes back.
    Rows rows = server_rows(s, "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE "
                               "VARIABLE_NAME='THREADS_CONNECTED'");
    if (rows.size() != 1 || !rows[0].at(0)) throw std::runtime_error("no connection count");
    return std::stoi(*rows[0][0]);
}

std::string connection_list(const Server &s) {
    std::string out;
    // Gives one line per connection with its fields joined by " | ". The statement text is cut to
    // 100 characters, and NULL fields are written as "NULL".
    for (const Row &r : server_rows(s, "SELECT ID, USER, HOST, DB, COMMAND, TIME, STATE, LEFT(IFNULL(INFO, ''), 100) "
                                       "FROM information_schema.PROCESSLIST"))
        for (std::size_t i = 0; i < r.size(); ++i) out += r[i].value_or("NULL") + (i + 1 < r.size() ? " | " : "\n");
    return out;
}

}  // namespace bvtest
