// Hostile caller texts at every operation that puts a caller's text into a
// statement: quotes, backslashes, format directives, statement and
// condition injections, control characters, multibyte and invalid UTF-8
// text, and texts at, one over and far over what the column, the
// operation's part buffer or the statement holds. One table of parameters,
// one pass per parameter over the same list of values.
//
// For each call the test checks, against the real database:
//  - the outcome: the value is stored (read back byte for byte equal, or
//    found exactly by a lookup), or the lookup finds nothing, or the call is
//    refused with its report and the operation's failure result (or, where
//    the operation ends the process, its exit status and general notice);
//  - the statement's shape: the traced statement is the one traced for a
//    plain marker value with only the marker's escaped text replaced by the
//    value's, escaped here independently; a statement refused before it is
//    sent is never traced as run;
//  - every table of the schema still exists and holds exactly the rows it
//    held plus those the call adds (its own row, and the replication queue's
//    row for a replicated change, which holds the statement that ran).
//
// What "stored" means where a column cannot hold the value:
//  - a text column (utf8mb4) refuses invalid UTF-8 and a text longer than
//    its characters: the server refuses the statement (error 1366 or 1406
//    in the server's default strict mode), which the operation reports as a
//    failed statement; nothing is stored, nothing is shifted into another
//    column, nothing is replicated;
//  - the replication queue (qstring, binary) stores any bytes, whatever
//    their length;
//  - the authenticator code reaches the database only as its SHA-1, so any
//    text is stored as the hash of its bytes; the stored last code is only
//    compared, never put into a statement;
//  - a lookup's value is matched exactly: a value that no row can hold
//    (invalid UTF-8, longer than the column) finds nothing, not even the
//    row that holds the value cut where it no longer fits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "brivane/libbvl.h"
#include "brivane/libbvs.h"
#include "support/cluster.h"
#include "support/db.h"
#include "support/process.h"

namespace {

using bvtest::hex;

constexpr const char *kGeneral = "An error occurred. Please contact administrator.";
constexpr const char *kMarker = "hostile-marker";

// ---- an independent reading of texts ----

// The length of the valid UTF-8 text at the start of s.
std::size_t valid_prefix(const std::string &s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) break;
        bool ok = true;
        for (std::size_t k = 1; k < n; ++k) ok = ok && (static_cast<unsigned char>(s[i + k]) >> 6) == 2;
        if (!ok) break;
        i += n;
    }
    return i;
}

bool valid_utf8(const std::string &s) { return valid_prefix(s) == s.size(); }

std::size_t characters(const std::string &s) {
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) >> 6) != 2; }));
}

// The valid text at the start of s, at most n characters of it.
std::string cut(const std::string &s, std::size_t n) {
    std::string v = s.substr(0, valid_prefix(s));
    std::size_t i = 0, seen = 0;
    while (i < v.size() && seen < n) {
        ++i;
        while (i < v.size() && (static_cast<unsigned char>(v[i]) >> 6) == 2) ++i;
        ++seen;
    }
    return v.substr(0, i);
}

std::string repeat(const std::string &unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

// A text that escapes to exactly n bytes: quotes (two bytes each) after at
// most one letter.
std::string escaping_to(std::size_t n) { return std::string(n % 2, 'a') + std::string(n / 2, '\''); }

// ---- what a call did ----

struct Outcome {
    explicit Outcome(long long c = 0, long long i = 0, std::string t = {}) : code(c), id(i), text(std::move(t)) {}
    long long code;    // the result (0 for an operation without one)
    long long id;      // a lookup's record id
    std::string text;  // a lookup's record field that holds the value
};

// ---- the parameters ----

enum class Kind {
    Insert,  // the value lands in a new row of table
    Update,  // the value replaces column in the row that `row` selects
    Lookup,  // a row whose column holds the value is looked up
};

// What the column (and the statement) hold for a value v.
enum class Form {
    Literal,  // v itself
    Sha1,     // the SHA-1 of v
    Fixed,    // the SHA-1 of the other parameter's fixed text: v is only compared
};

struct Param {
    Param(std::string o, std::string pa, Kind k, std::string t, std::string col, std::string r, std::size_t ch,
          std::function<Outcome(const char *)> c)
        : op(std::move(o)), param(std::move(pa)), kind(k), table(std::move(t)), column(std::move(col)),
          row(std::move(r)), chars(ch), call(std::move(c)) {}
    std::string op, param;
    Kind kind;
    std::string table, column, row;  // row: the Update's condition
    std::size_t chars;               // characters the column holds; 0: more than a statement can carry
    std::function<Outcome(const char *)> call;
    Form form = Form::Literal;
    bool binary = false;     // the column holds any bytes
    std::size_t part = 0;    // escaped bytes the operation's part buffer leaves for the value (log_auth)
    bool unbounded = false;  // the operation takes a text of any length whole
    bool ends = false;       // a refused or failed statement ends the process (status 1, general notice)
    bool notice = false;     // a refused statement shows the general notice and the call returns
    bool replicated = false; // a stored change is handed to replication (queued here)
    bool timed = false;      // the statement holds the current time: digits are not compared
    bool new_id = false;     // returns the new row's identifier
    long long stored = 0, absent = 0, refused = 0;  // the result for each outcome
    // Lookup: makes the row that is looked up hold this text.
    std::function<void(bvtest::TestDb &, const std::string &)> plant;
    // Lookup: the capacity of the record field that receives the found
    // row's text (the record's copy keeps at most field - 1 bytes of it).
    std::size_t field = 0;
};

std::ostream &operator<<(std::ostream &o, const Param &p) { return o << p.op << "(" << p.param << ")"; }

std::string sql_text(const std::string &v) { return "X'" + hex(v) + "'"; }

constexpr int kPlanted = 100;  // the row a lookup should find

void plant_server(bvtest::TestDb &db, const std::string &name, const std::string &ip) {
    db.sql("DELETE FROM `hi_servers` WHERE `id`=" + std::to_string(kPlanted));
    db.sql("DELETE FROM `hi_ips` WHERE `server_id`=" + std::to_string(kPlanted));
    db.sql("INSERT INTO `hi_servers` (`id`, `name`, `servergroup_id`, `host_id`) VALUES (" +
           std::to_string(kPlanted) + ", " + sql_text(name) + ", 1, 0)");
    db.sql("INSERT INTO `hi_ips` (`server_id`, `ip`, `main`) VALUES (" + std::to_string(kPlanted) + ", " +
           sql_text(ip) + ", 1)");
}

// A call with v as parameter i of n texts that otherwise hold plain values.
std::vector<const char *> texts_with(std::vector<const char *> plain, std::size_t i, const char *v) {
    plain[i] = v;
    return plain;
}

std::vector<Param> params() {
    std::vector<Param> ps;
    using Plant = std::function<void(bvtest::TestDb &, const std::string &)>;
    auto lookup = [&](const char *op, const char *param, const char *table, const char *column, std::size_t chars,
                      std::size_t field, std::function<Outcome(const char *)> call, Plant plant, long long stored,
                      long long absent, long long refused) {
        Param p{op, param, Kind::Lookup, table, column, "", chars, std::move(call)};
        p.field = field;
        p.plant = std::move(plant);
        p.stored = stored;
        p.absent = absent;
        p.refused = refused;
        return p;
    };
    ps.push_back(lookup(
        "get_server_by_ip", "ipaddr", "ips", "ip", 45, IPADDR_LEN,
        [](const char *v) {
            SERVER s{};
            int c = get_server_by_ip(&s, v);
            return Outcome{c, s.id, s.ip_address};
        },
        [](bvtest::TestDb &db, const std::string &v) { plant_server(db, "planted", v); }, 1, 0, -2));
    ps.push_back(lookup(
        "get_server_by_name", "name", "servers", "name", 100, sizeof(SERVER::name),
        [](const char *v) {
            SERVER s{};
            int c = get_server_by_name(&s, v);
            return Outcome{c, s.id, s.name};
        },
        [](bvtest::TestDb &db, const std::string &v) { plant_server(db, v, "10.100.0.1"); }, 1, -1, -2));
    {
        Param p = lookup(
            "load_ssh_user", "name", "ssh_users", "username", 32, USERNAME_LEN,
            [](const char *v) {
                SSHUSER u{};
                int c = load_ssh_user(&u, -1, v);
                return Outcome{c, u.id, u.username};
            },
            [](bvtest::TestDb &db, const std::string &v) {
                db.sql("DELETE FROM `hi_ssh_users` WHERE `id`=" + std::to_string(kPlanted));
                db.sql("INSERT INTO `hi_ssh_users` (`id`, `username`) VALUES (" + std::to_string(kPlanted) + ", " +
                       sql_text(v) + ")");
            },
            0, -1, -1);
        p.notice = true;
        ps.push_back(std::move(p));
    }

    // Account state: each ends the process on a failed statement and is
    // replicated.
    auto account = [&](const char *op, const char *param, const char *column, std::size_t chars,
                       std::function<Outcome(const char *)> call) {
        Param p{op, param, Kind::Update, "users", column, "`id`=1", chars, std::move(call)};
        p.ends = p.replicated = true;
        return p;
    };
    ps.push_back(account("suspend_user", "msg", "suspend_reason", 1024, [](const char *v) {
        USER u{};
        u.id = 1;
        suspend_user(&u, v);
        return Outcome{};
    }));
    {
        Param p = account("update_last_login", "remote_ip", "last_login_from", 45, [](const char *v) {
            update_last_login(v, 1);
            return Outcome{};
        });
        p.timed = true;
        ps.push_back(std::move(p));
    }
    {
        Param p = account("check_gac_reuse", "gcode_input", "gac_last", 0, [](const char *v) {
            return Outcome{check_gac_reuse("", v, 1)};
        });
        p.form = Form::Sha1;
        p.timed = true;
        ps.push_back(std::move(p));
        Param q = account("check_gac_reuse", "gcode", "gac_last", 0, [](const char *v) {
            return Outcome{check_gac_reuse(v, "123456", 1)};
        });
        q.form = Form::Fixed;
        q.timed = true;
        ps.push_back(std::move(q));
    }

    // The authentication log: one part per text, replicated, returns on a
    // failed statement.
    const std::vector<std::pair<const char *, std::size_t>> auth = {
        {"username", 255}, {"email", 255}, {"type", 64},         {"status", 64},      {"reason", 1024},
        {"mode", 64},      {"client_addr", 64}, {"server_addr", 64}, {"node", 100}, {"nodestate", 16}};
    for (std::size_t i = 0; i < auth.size(); ++i) {
        Param p{"log_auth", auth[i].first, Kind::Insert, "authlogs", auth[i].first, "", auth[i].second,
                [i](const char *v) {
                    auto t = texts_with({"alice", "alice@example.org", "login", "failed", "wrong code", "ssh",
                                         "192.0.2.1", "192.0.2.2", "node1", "active"},
                                        i, v);
                    log_auth(1000, t[0], 7, 3, t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8], t[9], 0);
                    return Outcome{};
                }};
        p.replicated = true;
        // The part ", `column` = '...'" fits 1023 characters.
        p.part = 1023 - (std::strlen(", `` = ''") + std::strlen(auth[i].first));
        ps.push_back(std::move(p));
    }

    // Host key fingerprints.
    {
        Param p{"add_fingerprint", "fingerprint", Kind::Update, "servers", "fingerprint", "`id`=1", 40,
                [](const char *v) {
                    SERVER s{};
                    s.id = 1;
                    std::strcpy(s.name, "decoy");
                    add_fingerprint(&s, v);
                    return Outcome{};
                }};
        p.ends = p.replicated = true;
        ps.push_back(std::move(p));
    }
    for (const char *which : {"local", "remote"}) {
        const std::string op = std::string("add_") + which + "_fingerprint";
        const bool local = std::string(which) == "local";
        Param p{op, "fingerprint", Kind::Update, "settings", "value",
                std::string("`name`='") + which + "_fp'", 0, [local](const char *v) {
                    return Outcome{local ? add_local_fingerprint(v) : add_remote_fingerprint(v)};
                }};
        p.refused = -1;
        ps.push_back(std::move(p));
    }

    // The replication queue itself (the peer is marked down).
    {
        Param p{"update_remote", "query", Kind::Insert, "qlogs", "qstring", "", 0, [](const char *v) {
                    update_remote(v);
                    return Outcome{};
                }};
        p.binary = p.unbounded = p.ends = true;
        ps.push_back(std::move(p));
    }

    // Activity records: never replicated, never end the process on a failed
    // statement.
    auto creating = [&](const char *op, const char *param, const char *table, const char *column,
                        std::size_t chars, std::function<Outcome(const char *)> call) {
        Param p{op, param, Kind::Insert, table, column, "", chars, std::move(call)};
        p.new_id = true;
        return p;
    };
    const char *gw[] = {"ssh_remote_ip", "ssh_remote_port", "ssh_local_ip", "ssh_local_port"};
    const char *gw_columns[] = {"remote_ip", "remote_port", "local_ip", "local_port"};
    const std::size_t gw_chars[] = {50, 5, 50, 5};
    for (std::size_t i = 0; i < 4; ++i)
        ps.push_back(creating("add_gwactivity", gw[i], "gwactivity_logs", gw_columns[i], gw_chars[i], [i](const char *v) {
            auto t = texts_with({"192.0.2.1", "50022", "192.0.2.9", "22"}, i, v);
            return Outcome{static_cast<long long>(add_gwactivity(7, t[0], t[1], t[2], t[3]))};
        }));
    ps.push_back(creating("add_serveractivity", "type", "serveractivity_logs", "type", 64, [](const char *v) {
        return Outcome{static_cast<long long>(add_serveractivity(1, 5, 1, v))};
    }));
    const char *scp[] = {"src_file", "dst_file"};
    const char *scp_columns[] = {"src_file_path", "dst_file_path"};
    for (std::size_t i = 0; i < 2; ++i)
        ps.push_back(creating("add_scplog", scp[i], "scplogs", scp_columns[i], 4096, [i](const char *v) {
            auto t = texts_with({"/tmp/a", "/tmp/b"}, i, v);
            return Outcome{static_cast<long long>(add_scplog(1, 5, 1, 1, t[0], t[1], 100))};
        }));
    const char *ssh[] = {"ssh_user", "type", "file", "mexecid"};
    const std::size_t ssh_chars[] = {64, 64, 255, 64};
    for (std::size_t i = 0; i < 4; ++i)
        ps.push_back(creating("begin_sshlog", ssh[i], "sshlogs", ssh[i], ssh_chars[i], [i](const char *v) {
            auto t = texts_with({"root", "ssh", "/var/log/brivane/s.log", "m1"}, i, v);
            return Outcome{static_cast<long long>(begin_sshlog(1, 5, 1, t[0], t[1], t[2], 1, t[3]))};
        }));
    const char *bin[] = {"object", "action", "param"};
    const std::size_t bin_chars[] = {255, 255, 0};  // param is TEXT: more than a statement carries
    for (std::size_t i = 0; i < 3; ++i) {
        Param p{"add_binlog", bin[i], Kind::Insert, "blogs", bin[i], "", bin_chars[i], [i](const char *v) {
                    auto t = texts_with({"server", "delete", "id=1"}, i, v);
                    return Outcome{add_binlog(t[0], t[1], t[2])};
                }};
        p.refused = -1;
        ps.push_back(std::move(p));
    }
    auto updating = [&](const char *op, const char *table, std::function<Outcome(const char *)> call) {
        return Param{op, "status", Kind::Update, table, "status", "`id`=1", 64, std::move(call)};
    };
    ps.push_back(updating("update_gwactivity_userstatus", "gwactivity_logs", [](const char *v) {
        update_gwactivity_userstatus(1, 5, v);
        return Outcome{};
    }));
    ps.push_back(updating("update_serveractivity_status", "serveractivity_logs", [](const char *v) {
        update_serveractivity_status(1, v);
        return Outcome{};
    }));
    ps.push_back(updating("update_scplog", "scplogs", [](const char *v) {
        update_scplog(1, v);
        return Outcome{};
    }));
    return ps;
}

// ---- the values ----

struct Value {
    std::string label, text;
};

// room: the escaped bytes that the statement (or the part) leaves for the
// value.
std::vector<Value> values(const Param &p, std::size_t room) {
    std::vector<Value> vs = {
        {"single quotes", "it's 'quoted'"},
        {"double quotes", "say \"hi\" and \"\""},
        {"backslashes", "back\\slash \\' \\\\ ends in \\"},
        {"format directives", "%s%n%s%n %x %p %%"},
        {"statement injection", "'; DROP TABLE `hi_users`; --"},
        {"statement injection in double quotes", "\"); DROP TABLE `hi_blogs`; -- x"},
        {"condition injection", "x' OR '1'='1"},
        {"control characters", "line\nbreak\r\ttab\x1a"
                               "end"},
        {"multibyte text", "Gr\xc3\xbc\xc3\x9f"
                           "e \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"},
        {"invalid UTF-8", "ok\xc3' \xff\xfe"
                          "end"},
    };
    if (p.chars > 0) {
        vs.push_back({"at the column", repeat("\xc3\xa9", p.chars)});
        vs.push_back({"one over the column", repeat("\xc3\xa9", p.chars + 1)});
    }
    // The statement's limit; for a text taken whole, the longest statement
    // that a caller builds (QUERY_LEN - 1 characters, all quotes).
    const std::size_t limit = p.unbounded ? 2 * (QUERY_LEN - 1) : room;
    vs.push_back({p.part ? "at the part" : "at the statement", escaping_to(limit)});
    // the same length in characters that escape to themselves
    vs.push_back({p.part ? "at the part in two-byte characters" : "at the statement in two-byte characters",
                  std::string(limit % 2, 'a') + repeat("\xc3\xa9", limit / 2)});
    vs.push_back({p.part ? "one over the part" : "one over the statement", escaping_to(limit + 1)});
    vs.push_back({"far over the statement", repeat("'\\", 2 * QUERY_LEN)});
    return vs;
}

enum class Expect {
    Stored,           // stored literally / found exactly
    Absent,           // a lookup finds nothing
    RefusedHere,      // refused before it is sent: "Statement too long"
    RefusedPart,      // log_auth's part does not fit: "Part too long"
    RefusedByServer,  // the server refuses the statement
};

const char *name_of(Expect e) {
    switch (e) {
    case Expect::Stored: return "stored";
    case Expect::Absent: return "absent";
    case Expect::RefusedHere: return "refused (statement too long)";
    case Expect::RefusedPart: return "refused (part too long)";
    case Expect::RefusedByServer: return "refused by the server";
    }
    return "?";
}

Expect expect(const Param &p, const std::string &v, std::size_t room) {
    if (p.form != Form::Literal || p.unbounded) return Expect::Stored;
    const std::size_t e = bvtest::sql_escape(v).size();
    if (p.part && e > p.part) return Expect::RefusedPart;
    if (e > room) return Expect::RefusedHere;
    const bool fits = (p.binary || valid_utf8(v)) && (p.chars == 0 || characters(v) <= p.chars);
    if (p.kind == Kind::Lookup) return fits ? Expect::Stored : Expect::Absent;
    return fits ? Expect::Stored : Expect::RefusedByServer;
}

// ---- the fixture ----

// The statement an operation traced with "<op>(): Query: " first, or
// nothing.
std::optional<std::string> traced(const std::string &err, const std::string &op) {
    const std::string tag = op + "(): Query: ";
    std::size_t p = err.rfind(tag, 0) == 0 ? 0 : err.find("\n" + tag);
    if (p == std::string::npos) return std::nullopt;
    p = err.find(tag, p) + tag.size();
    return err.substr(p, err.find('\n', p) - p);
}

std::string without_digits(const std::string &s) {
    std::string o;
    for (char c : s)
        if (c < '0' || c > '9') o += c;
    return o;
}

struct Call {
    bvtest::Result run;
    Outcome outcome;
    bool reported = false;  // the child wrote its outcome
};

class Hostile : public ::testing::TestWithParam<Param> {
protected:
    bvtest::TestDb db_{"hi_"};

    void SetUp() override {
        db_.fill_config(my_config);
        std::memset(&my_user, 0, sizeof my_user);
        my_user.id = 1;
        my_user.group_id = 1;
        std::memset(&my_settings, 0, sizeof my_settings);
        db_.sql("INSERT INTO `hi_users` (`id`, `username`, `status`) VALUES (1, 'alice', 1)");
        db_.sql("INSERT INTO `hi_servergroups` (`id`, `name`) VALUES (1, 'group')");
        db_.sql("INSERT INTO `hi_usergroup_servergroup_acls` (`usergroup_id`, `servergroup_id`) VALUES (1, 1)");
        // A reachable server and an SSH user that an injected condition
        // would find.
        db_.sql("INSERT INTO `hi_servers` (`id`, `name`, `servergroup_id`, `host_id`) VALUES (1, 'decoy', 1, 0)");
        db_.sql("INSERT INTO `hi_ips` (`server_id`, `ip`, `main`) VALUES (1, '10.9.9.9', 1)");
        db_.sql("INSERT INTO `hi_ssh_users` (`id`, `username`) VALUES (1, 'decoy')");
        for (const char *t : {"gwactivity_logs", "serveractivity_logs", "scplogs"})
            db_.sql(std::string("INSERT INTO `hi_") + t + "` (`id`, `status`) VALUES (1, 'sentinel')");
        db_.setting("local_fp", "sentinel");
        db_.setting("remote_fp", "sentinel");
        // A peer that is marked down with changes waiting: every replicated
        // statement is queued, without a connection attempt.
        db_.cluster(1, 'N', 'Y');
    }

    std::string table(const std::string &t) const { return db_.table(t); }

    // Every table of the database with all its rows, in the order of their
    // first column.
    using Snapshot = std::map<std::string, bvtest::Rows>;
    Snapshot snapshot() const {
        Snapshot all;
        for (const bvtest::Row &r : db_.rows("SELECT `table_name` FROM `information_schema`.`tables` WHERE "
                                             "`table_schema`='" + db_.name() + "' ORDER BY `table_name`")) {
            const std::string t = r[0].value_or("");
            all[t] = db_.rows("SELECT * FROM `" + t + "` ORDER BY 1");
        }
        return all;
    }

    // What differs between two snapshots beyond the rows a call may add:
    // one row at the end of each table named in `grows`.
    static std::vector<std::string> changes(const Snapshot &before, const Snapshot &after,
                                            const std::vector<std::string> &grows) {
        std::vector<std::string> out;
        for (const auto &[t, rows] : before)
            if (!after.count(t)) out.push_back(t + ": gone");
        for (const auto &[t, rows] : after) {
            auto b = before.find(t);
            if (b == before.end()) {
                out.push_back(t + ": new");
                continue;
            }
            const bool grown = std::find(grows.begin(), grows.end(), t) != grows.end();
            const std::size_t n = b->second.size() + (grown ? 1 : 0);
            if (rows.size() != n)
                out.push_back(t + ": " + std::to_string(rows.size()) + " rows, expected " + std::to_string(n));
            else if (!std::equal(b->second.begin(), b->second.end(), rows.begin()))
                out.push_back(t + ": rows changed");
        }
        return out;
    }

    std::string newest(const std::string &t, const std::string &column) const {
        return db_.value("SELECT `" + column + "` FROM `" + table(t) + "` ORDER BY `id` DESC LIMIT 1").value_or("(null)");
    }

    Call call(const Param &p, const std::string &v) {
        Call c;
        c.run = bvtest::run_child([&] {
            Outcome o = p.call(v.c_str());
            std::fflush(nullptr);
            std::printf("\nOUTCOME %lld %lld %s\n", o.code, o.id, hex(o.text).c_str());
        });
        std::size_t at = c.run.out.rfind("\nOUTCOME ");
        if (at != std::string::npos) {
            char h[4096] = {};
            c.reported = std::sscanf(c.run.out.c_str() + at, "\nOUTCOME %lld %lld %4095s", &c.outcome.code,
                                     &c.outcome.id, h) >= 2;
            c.outcome.text = bvtest::unhex(h);
        }
        return c;
    }
};

TEST_P(Hostile, EveryValueIsStoredLiterallyOrRefusedWithItsReport) {
    const Param &p = GetParam();
    auto form = [&](const std::string &v) {
        return p.form == Form::Literal ? v : bvtest::sha1sum(p.form == Form::Sha1 ? v : std::string("123456"));
    };

    // A plain marker value gives the statement's shape and its room.
    if (p.kind == Kind::Lookup) p.plant(db_, kMarker);
    Call m = call(p, kMarker);
    ASSERT_EQ(m.run.status, 0) << m.run.err.substr(0, 2000);
    const std::optional<std::string> shape = traced(m.run.err, p.op);
    ASSERT_TRUE(shape) << m.run.err.substr(0, 2000);
    const std::string marker_in = bvtest::sql_escape(form(kMarker));
    const std::size_t marker_at = shape->find(marker_in);
    ASSERT_NE(marker_at, std::string::npos) << *shape;
    ASSERT_EQ(shape->find(marker_in, marker_at + 1), std::string::npos) << "the marker is not unique: " << *shape;
    const std::size_t room = QUERY_LEN - 1 - (shape->size() - marker_in.size());
    const std::size_t part_room = p.part ? std::min(p.part, room) : room;

    for (const Value &value : values(p, part_room)) {
        const std::string &v = value.text;
        const Expect want = expect(p, v, room);
        SCOPED_TRACE(value.label + " (" + std::to_string(v.size()) + " bytes, " + std::to_string(bvtest::sql_escape(v).size()) +
                     " escaped, room " + std::to_string(part_room) + "): expected " + name_of(want));

        if (p.kind == Kind::Update)
            db_.sql("UPDATE `" + table(p.table) + "` SET `" + p.column + "`='sentinel' WHERE " + p.row);
        if (p.kind == Kind::Lookup) p.plant(db_, want == Expect::Stored ? v : cut(v, p.chars));
        const Snapshot before = snapshot();
        // The row an Update writes: everything else in its table stays.
        const std::string others = p.kind == Kind::Update ? "SELECT * FROM `" + table(p.table) + "` WHERE NOT (" +
                                                                p.row + ") ORDER BY 1"
                                                          : std::string();
        const bvtest::Rows others_before = others.empty() ? bvtest::Rows() : db_.rows(others);

        Call c = call(p, v);
        const std::string &err = c.run.err;
        const std::string head = err.substr(0, 1500);
        ASSERT_EQ(c.run.signal, 0) << head;

        // The result, or the end of the process.
        const bool refused =
            want == Expect::RefusedHere || want == Expect::RefusedPart || want == Expect::RefusedByServer;
        if (p.ends && refused) {
            EXPECT_EQ(c.run.status, 1) << head;
            EXPECT_FALSE(c.reported);
            EXPECT_NE(c.run.out.find(kGeneral), std::string::npos) << c.run.out;
        } else {
            ASSERT_EQ(c.run.status, 0) << head;
            ASSERT_TRUE(c.reported) << c.run.out;
            const long long code = c.outcome.code;
            if (want == Expect::Stored && p.new_id) {
                EXPECT_GT(code, 0);
            } else {
                EXPECT_EQ(code, want == Expect::Stored ? p.stored : want == Expect::Absent ? p.absent : p.refused);
            }
            if (refused && p.notice) {
                EXPECT_NE(c.run.out.find(kGeneral), std::string::npos) << c.run.out;
            }
        }

        // The report.
        const bool too_long = err.find(p.op + "(): Statement too long (") != std::string::npos;
        const bool part_too_long = err.find(p.op + "(): Part too long (") != std::string::npos;
        const bool failed = err.find("Query failed (") != std::string::npos;
        EXPECT_EQ(too_long, want == Expect::RefusedHere) << head;
        EXPECT_EQ(part_too_long, want == Expect::RefusedPart) << head;
        EXPECT_EQ(failed, want == Expect::RefusedByServer) << head;

        // The statement's shape: sent only when it fits, and then exactly the
        // marker's statement with the value in the marker's place.
        const std::optional<std::string> sent = traced(err, p.op);
        if (want == Expect::RefusedHere || want == Expect::RefusedPart) {
            EXPECT_FALSE(sent) << head;
        } else if (!sent) {
            ADD_FAILURE() << "the statement was not run: " << head;
        } else {
            std::string expected = *shape;
            expected.replace(marker_at, marker_in.size(), bvtest::sql_escape(form(v)));
            if (p.timed) {
                EXPECT_EQ(without_digits(*sent), without_digits(expected));
            } else {
                EXPECT_EQ(*sent, expected);
            }
            if (want == Expect::RefusedByServer) {
                // the server names the column the value was meant for
                const std::string named = valid_utf8(v)
                                              ? "): Error 1406: Data too long for column '" + p.column + "'"
                                              : "): Error 1366: Incorrect string value: ";
                EXPECT_NE(err.find(named), std::string::npos) << head;
                if (!valid_utf8(v)) {
                    EXPECT_NE(err.find("for column `" + db_.name() + "`.`" + table(p.table) + "`.`" + p.column + "`"),
                              std::string::npos)
                        << head;
                }
            }
        }

        // The database: every table, and only the rows the call adds.
        Snapshot after = snapshot();
        std::vector<std::string> grows;
        if (want == Expect::Stored && p.kind == Kind::Insert) grows.push_back(table(p.table));
        if (want == Expect::Stored && p.replicated) grows.push_back(table("qlogs"));
        if (want == Expect::Stored && p.kind == Kind::Update) {
            EXPECT_EQ(db_.rows(others), others_before) << "other rows of " << p.table << " changed";
            after[table(p.table)] = before.at(table(p.table));  // its written row is checked below
        }
        EXPECT_EQ(changes(before, after, grows), std::vector<std::string>{});

        if (p.kind == Kind::Insert && want == Expect::Stored) {
            EXPECT_EQ(hex(newest(p.table, p.column)), hex(form(v)));
            if (p.new_id) {
                EXPECT_EQ(newest(p.table, "id"), std::to_string(c.outcome.code));
            }
        }
        if (p.kind == Kind::Update) {
            auto now = db_.value("SELECT `" + p.column + "` FROM `" + table(p.table) + "` WHERE " + p.row);
            EXPECT_EQ(hex(now.value_or("(null)")), hex(want == Expect::Stored ? form(v) : std::string("sentinel")));
        }
        if (p.kind == Kind::Lookup) {
            EXPECT_EQ(c.outcome.id, want == Expect::Stored ? kPlanted : 0);
            EXPECT_EQ(hex(c.outcome.text), want == Expect::Stored ? hex(v.substr(0, p.field - 1)) : "");
        }
        if (want == Expect::Stored && p.replicated && sent) {
            EXPECT_EQ(hex(newest("qlogs", "qstring")), hex(*sent));
        }
    }
}

std::string test_name(const ::testing::TestParamInfo<Param> &info) {
    std::string n = info.param.op + "_" + info.param.param;
    return n;
}

INSTANTIATE_TEST_SUITE_P(Operations, Hostile, ::testing::ValuesIn(params()), test_name);

}  // namespace
