// Server lookup by address and by name, and the access condition, against
// real tables. Generated worlds of servers, groups and grants are checked
// against the access rules written out plainly below (not against the SQL
// text); small hand-made cases pin the listed edge cases, the record's
// fields, the markers and the failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "brivane/libbvl.h"
#include "servers_common.h"
#include "support/catalogue.h"
#include "support/db.h"
#include "support/process.h"

namespace {

using bvtest::Cols;
using bvtest::in_order;

// ------------------------------------------------------------------ worlds

struct Srv {
    // One row of the servers table for a generated world, together with the ips rows that point at
    // it.
    int id;
    std::string name;
    std::optional<int> group;  // servergroup_id, NULL when none
    int host = 0;              // host_id
    std::vector<std::pair<std::string, int>> ips;  // address, main
    // Returns the first address flagged main (1), or nullopt. The tests expect a server without
    // one never to be found by either lookup.
    std::optional<std::string> main() const {
        for (const auto &[ip, m] : ips)
            if (m == 1) return ip;
        return std::nullopt;
    }
};

// One row of an acl table. The meaning of who and what depends on the list that holds it, and
// access is 'Y' or 'N'.
struct Grant {
    int who;    // user or user group
    int what;   // server group or server
    char access;
};

// An in-memory copy of what insert_world writes. User 3 in user group 2 matches the ids
// Lookup::SetUp gives my_user.
struct World {
    int user = 3, usergroup = 2;
    std::set<int> groups;                 // rows of servergroups
    std::vector<Srv> servers;
    std::vector<Grant> usergroup_groups;  // usergroup_servergroup_acls (access unused)
    std::vector<Grant> user_groups;       // user_servergroup_acls
    std::vector<Grant> user_servers;      // user_server_acls
    // ips rows whose server_id has no servers row; lookups by these addresses must find nothing.
    std::vector<std::pair<int, std::string>> orphan_ips;  // addresses of servers that do not exist

    const Srv *find(int id) const {
        for (const Srv &s : servers)
            if (s.id == id) return &s;
        return nullptr;
    }
    // An access of '*' matches any value. It is used for usergroup_servergroup_acls, whose access
    // column is never written.
    bool any(const std::vector<Grant> &g, int who, int what, char access) const {
        return std::any_of(g.begin(), g.end(), [&](const Grant &x) {
            return x.who == who && x.what == what && (access == '*' || x.access == access);
        });
    }

    // The access rules, for an id X of the user U in the user group G:
    //  1. X's server group is granted to G, or granted to U ('Y'); and
    //  2. X itself is not denied to U ('N'); and
    //  3. X's server group is not denied to U ('N');
    //  4. or else X itself is granted to U ('Y').
    bool id_reachable(int x) const {
        // For an id with no servers row (a host id of 99), find gives nullptr and g stays empty,
        // so only rule 4 can admit it.
        const Srv *s = find(x);
        std::optional<int> g = s ? s->group : std::nullopt;
        // Rule 1 checks only acl rows, not servergroups. A group id with no row of its own, such
        // as 9, can therefore still satisfy it.
        bool rule1 = g && (any(usergroup_groups, usergroup, *g, '*') || any(user_groups, user, *g, 'Y'));
        bool rule2 = !any(user_servers, user, x, 'N');
        bool rule3 = !(g && any(user_groups, user, *g, 'N'));
        bool rule4 = any(user_servers, user, x, 'Y');
        // Example: 'Y' on the server's group and 'N' on the server make rules 1 and 3 hold but
        // rule 2 fail, so the server is admitted only if it also has its own 'Y' (rule 4).
        return (rule1 && rule2 && rule3) || rule4;
    }
    // A server on a host needs its own id and the host's id reachable.
    bool reachable(const Srv &s) const { return id_reachable(s.id) && (s.host == 0 || id_reachable(s.host)); }

    // Every server that lists the address, main or not. Addresses are deduplicated per server, so
    // each owner appears once.
    std::vector<const Srv *> owners(const std::string &ip) const {
        std::vector<const Srv *> out;
        for (const Srv &s : servers)
            if (std::any_of(s.ips.begin(), s.ips.end(), [&](const auto &a) { return a.first == ip; }))
                out.push_back(&s);
        return out;
    }
};

World generate(unsigned seed) {
    std::mt19937 rng(seed);
    auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    World w;
    // Only groups 1 to 5 get servergroups rows; 6 and 9 appear only as references.
    for (int g = 1; g <= 5; ++g) w.groups.insert(g);
    const char *shared_names[] = {"web", "db", "mail", "cache"};
    const int n = 22;
    std::vector<std::string> all_ips;
    for (int id = 1; id <= n; ++id) {
        Srv s;
        s.id = id;
        // About half the servers take one of four shared names, so a lookup by name often has
        // several candidates.
        s.name = chance(0.5) ? shared_names[pick(0, 3)] : "node-" + std::to_string(id);
        int g = pick(0, 6);  // 0: NULL, 6: a group that does not exist
        if (g == 0)
            s.group = std::nullopt;
        else
            s.group = g == 6 ? 9 : g;
        // About 30% of servers get a host: mostly an id from 1 to n (possibly the server itself),
        // otherwise 99, which has no servers row.
        if (chance(0.3)) s.host = chance(0.85) ? pick(1, n) : 99;
        int addresses = pick(0, 3);
        for (int j = 0; j < addresses; ++j) {
            // Fresh addresses are unique per server and per seed, as 10.<seed mod 200>.<id>.<j+1>.
            std::string ip = "10." + std::to_string(seed % 200) + "." + std::to_string(id) + "." + std::to_string(j + 1);
            // After the first address, 15% reuse an earlier one from any server, so some addresses
            // end up with several owners.
            if (j > 0 && !all_ips.empty() && chance(0.15)) ip = all_ips[static_cast<size_t>(pick(0, static_cast<int>(all_ips.size()) - 1))];
            // Only the first address can be main, so a server has at most one main address, and
            // some have none.
            int main = (j == 0 && chance(0.85)) ? 1 : 0;
            // An address this server already has is not added again, but it still goes into
            // all_ips, so later servers can reuse it.
            if (std::none_of(s.ips.begin(), s.ips.end(), [&](const auto &a) { return a.first == ip; }))
                s.ips.emplace_back(ip, main);
            all_ips.push_back(ip);
        }
        w.servers.push_back(s);
    }
    // Server 77 does not exist, since ids run from 1 to 22.
    w.orphan_ips.emplace_back(77, "10.250.0.1");
    // The loop reaches group 6, which has no servergroups row, so grants on a missing group are
    // covered too.
    for (int g = 1; g <= 6; ++g) {
        if (chance(0.4)) w.usergroup_groups.push_back({w.usergroup, g, 'Y'});
        if (chance(0.3)) w.usergroup_groups.push_back({7, g, 'Y'});  // another user group
        if (chance(0.3)) w.user_groups.push_back({w.user, g, 'Y'});
        if (chance(0.25)) w.user_groups.push_back({w.user, g, 'N'});
        if (chance(0.3)) w.user_groups.push_back({8, g, chance(0.5) ? 'Y' : 'N'});  // another user
    }
    w.user_groups.push_back({w.user, 9, 'Y'});  // a grant of a group that does not exist
    // Ids 1 to 22, then 99 in place of 23, so the missing host can also carry grants.
    for (int id = 1; id <= n + 1; ++id) {
        int sid = id == n + 1 ? 99 : id;  // 99: a host that does not exist
        if (chance(0.12)) w.user_servers.push_back({w.user, sid, 'Y'});
        if (chance(0.12)) w.user_servers.push_back({w.user, sid, 'N'});
        if (chance(0.15)) w.user_servers.push_back({8, sid, chance(0.5) ? 'Y' : 'N'});
    }
    return w;
}

void insert_world(bvtest::TestDb &db, const World &w) {
    std::ostringstream st;
    // Each table is written with a single multi-row INSERT. An empty list is skipped, since an
    // INSERT without VALUES would fail.
    auto rows = [&](const std::string &table, const std::string &cols, const std::vector<std::string> &values) {
        if (values.empty()) return;
        std::string sql = "INSERT INTO `" + db.table(table) + "` (" + cols + ") VALUES ";
        for (size_t i = 0; i < values.size(); ++i) sql += (i ? ", (" : "(") + values[i] + ")";
        db.sql(sql);
    };
    std::vector<std::string> v;
    for (int g : w.groups) v.push_back(std::to_string(g) + ", 'group-" + std::to_string(g) + "'");
    rows("servergroups", "`id`, `name`", v);
    v.clear();
    for (const Srv &s : w.servers)
        v.push_back(std::to_string(s.id) + ", " + bvtest::sql_text(s.name) + ", " +
                    (s.group ? std::to_string(*s.group) : "NULL") + ", " + std::to_string(s.host));
    rows("servers", "`id`, `name`, `servergroup_id`, `host_id`", v);
    v.clear();
    for (const Srv &s : w.servers)
        for (const auto &[ip, m] : s.ips)
            v.push_back(std::to_string(s.id) + ", " + bvtest::sql_text(ip) + ", " + std::to_string(m));
    for (const auto &[id, ip] : w.orphan_ips) v.push_back(std::to_string(id) + ", " + bvtest::sql_text(ip) + ", 1");
    rows("ips", "`server_id`, `ip`, `main`", v);
    // With access false, no access column is written, so those rows take the table's default.
    auto grants = [&](const std::string &table, const std::string &cols, const std::vector<Grant> &g, bool access) {
        std::vector<std::string> gv;
        for (const Grant &x : g)
            gv.push_back(std::to_string(x.who) + ", " + std::to_string(x.what) +
                         (access ? std::string(", '") + x.access + "'" : ""));
        rows(table, cols, gv);
    };
    grants("usergroup_servergroup_acls", "`usergroup_id`, `servergroup_id`", w.usergroup_groups, false);
    grants("user_servergroup_acls", "`user_id`, `servergroup_id`, `access`", w.user_groups, true);
    grants("user_server_acls", "`user_id`, `server_id`, `access`", w.user_servers, true);
}

// Fills the record with a known byte and recognisable texts, so a test can tell byte for byte
// which fields a lookup wrote. The id is -1 and host_id is -2.
SERVER marked() {
    SERVER s;
    std::memset(&s, 0x5a, sizeof s);
    std::strcpy(s.name, "entry-name");
    std::strcpy(s.group, "entry-group");
    std::strcpy(s.comments, "entry-comments");
    std::strcpy(s.cpurl, "entry-cpurl");
    std::strcpy(s.addl_ips, "entry-addl");
    s.id = -1;
    s.host_id = -2;
    return s;
}

// Whitespace-separated words, ignoring order but counting duplicates; used for the blank-separated
// addl_ips.
std::multiset<std::string> words(const std::string &s) {
    std::multiset<std::string> out;
    std::istringstream in(s);
    for (std::string w; in >> w;) out.insert(w);
    return out;
}

// The tables use the "lk_" prefix, and my_user is user 3 in user group 2 unless a test changes it.
class Lookup : public bvtest::ServerDbTest {
protected:
    Lookup() : ServerDbTest("lk_") {}
    void SetUp() override {
        ServerDbTest::SetUp();
        my_user.id = 3;
        my_user.group_id = 2;
    }
    std::string condition() {
        // The buffer is WHERE_LEN bytes long and is read back up to its terminator.
        std::vector<char> where(WHERE_LEN);
        get_accessible_servers_query(where.data(), WHERE_LEN);
        return where.data();
    }
    // The ids the condition admits, pasted into a statement of our own as
    // the gateway's other programs use it.
    std::set<int> admitted() {
        std::set<int> ids;
        // The condition refers to `servers`.`id` and `host_id`, so the table must carry the alias
        // `servers`.
        for (const auto &r : db_.rows("SELECT `servers`.`id` FROM `lk_servers` AS `servers` WHERE " + condition()))
            ids.insert(std::stoi(*r[0]));
        return ids;
    }
    void server(int id, Cols cols) {
        // The id goes in front of the given columns; any column not given takes the table's
        // default.
        cols.insert(cols.begin(), {"id", std::to_string(id)});
        bvtest::insert(db_, "servers", cols);
    }
    void address(int id, const std::string &ip, int main) {
        bvtest::insert(db_, "ips", {{"server_id", std::to_string(id)}, {"ip", ip}, {"main", std::to_string(main)}});
    }
    void group(int id, const std::string &name) {
        bvtest::insert(db_, "servergroups", {{"id", std::to_string(id)}, {"name", name}});
    }
    void grant(const std::string &table, int who, int what, std::optional<char> access = std::nullopt) {
        // The column names depend on the table: usergroup_id or user_id, then server_id or
        // servergroup_id. access is added only when one is given.
        bool ug = table == "usergroup_servergroup_acls";
        Cols c = {{ug ? "usergroup_id" : "user_id", std::to_string(who)},
                  {table == "user_server_acls" ? "server_id" : "servergroup_id", std::to_string(what)}};
        if (access) c.emplace_back("access", std::string(1, *access));
        bvtest::insert(db_, table, c);
    }
};

// Every server of several generated worlds: the condition, the lookup by
// each address and the lookup by each name agree with the rules.
TEST_F(Lookup, GeneratedWorldsAgreeWithTheAccessRules) {
    for (unsigned seed : {11u, 23u, 37u, 41u, 59u, 73u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        // All six tables are emptied before each world, since every seed reuses the ids 1 to 22.
        for (const char *t : {"servers", "ips", "servergroups", "usergroup_servergroup_acls", "user_servergroup_acls",
                              "user_server_acls"})
            db_.sql(std::string("DELETE FROM `lk_") + t + "`");
        World w = generate(seed);
        insert_world(db_, w);
        my_user.id = w.user;
        my_user.group_id = w.usergroup;

        std::set<int> expected;
        for (const Srv &s : w.servers)
            if (w.reachable(s)) expected.insert(s.id);
        EXPECT_EQ(admitted(), expected);

        // by address: every address of the world, an orphan and an unknown one
        std::set<std::string> ips = {"192.0.2.254"};
        for (const Srv &s : w.servers)
            for (const auto &a : s.ips) ips.insert(a.first);
        for (const auto &o : w.orphan_ips) ips.insert(o.second);
        for (const std::string &ip : ips) {
            auto owners = w.owners(ip);
            // The expected result is 0 when no server has the address, and -1 when several share
            // it or the single owner is unreachable or has no main address. Otherwise it is 1. The
            // unknown address and the orphan address both give 0.
            int want = owners.empty() ? 0 : owners.size() > 1 ? -1 : (w.reachable(*owners[0]) && owners[0]->main()) ? 1 : -1;
            SERVER s = marked();
            int got = get_server_by_ip(&s, ip.c_str());
            ASSERT_EQ(got, want) << ip;
            if (got == 1) {
                const Srv &o = *owners[0];
                EXPECT_EQ(s.id, o.id);
                // The lookup by address writes host_id, while the group field keeps its marker
                // text.
                EXPECT_EQ(s.host_id, o.host);
                EXPECT_EQ(std::string(s.ip_address), *o.main());
                EXPECT_EQ(std::string(s.name), o.name);
                std::multiset<std::string> addl;
                for (const auto &a : o.ips)
                    if (a.second == 0) addl.insert(a.first);
                // addl_ips holds exactly the server's non-main addresses.
                EXPECT_EQ(words(s.addl_ips), addl) << ip;
                EXPECT_STREQ(s.group, "entry-group");
            } else {
                SERVER untouched = marked();
                // On any result other than 1, the record must be unchanged byte for byte.
                EXPECT_EQ(std::memcmp(&s, &untouched, sizeof s), 0) << ip;
            }
        }

        // by name: found when some server of that name is reachable and has a
        // main address and an existing server group
        std::set<std::string> names = {"no-such-server"};
        for (const Srv &s : w.servers) names.insert(s.name);
        for (const std::string &name : names) {
            std::set<int> candidates;
            for (const Srv &s : w.servers)
                if (s.name == name && w.reachable(s) && s.main() && s.group && w.groups.count(*s.group))
                    candidates.insert(s.id);
            SERVER s = marked();
            int got = get_server_by_name(&s, name.c_str());
            ASSERT_EQ(got, candidates.empty() ? -1 : 1) << name;
            if (got == 1) {
                // Several servers may qualify, and any one of them is accepted.
                ASSERT_TRUE(candidates.count(s.id)) << name << " gave " << s.id;
                const Srv &o = *w.find(s.id);
                EXPECT_EQ(std::string(s.ip_address), *o.main());
                EXPECT_EQ(std::string(s.group), "group-" + std::to_string(*o.group));
                EXPECT_EQ(s.host_id, -2);  // not written by this lookup
            }
        }
        // The trace gathered for this seed is collected and discarded before the next world.
        take();
    }
}

// ------------------------------------------------------------------ the condition itself

TEST_F(Lookup, ConditionTextIsExactlyTheInterfaceText) {
    // Users 7 and 30 show up as the quoted literals '7' and '30' in the expected text.
    my_user.id = 7;
    my_user.group_id = 30;
    // Rules 1 to 4 as SQL, with `ID`.`id` as a placeholder for the column being tested.
    std::string part =
        "(`ID`.`id` IN (    SELECT `id` FROM `lk_servers` WHERE `servergroup_id` IN (         SELECT `servergroup_id` "
        "FROM `lk_usergroup_servergroup_acls` WHERE `usergroup_id`='30'           ) OR `servergroup_id` IN (         "
        "SELECT `servergroup_id` FROM `lk_user_servergroup_acls` WHERE `access`='Y' and `user_id`='7'      )   ) AND  "
        "`ID`.`id` NOT IN (      SELECT `server_id` FROM `lk_user_server_acls` WHERE `user_id`='7'  and "
        "`access`='N'    ) AND  `ID`.`id` NOT IN (         SELECT `id` FROM `lk_servers` WHERE `servergroup_id` IN ( "
        "            SELECT `servergroup_id` FROM `lk_user_servergroup_acls` WHERE `user_id`='7' AND `access`='N'  "
        "       )    ) OR  `ID`.`id` IN (      SELECT  `server_id` FROM `lk_user_server_acls` WHERE `user_id`='7'  "
        "and `access`='Y'    ))";
    auto with = [&](const std::string &column) {
        std::string p = part;
        // Replaces every placeholder; 9 is the length of "`ID`.`id`".
        for (size_t at; (at = p.find("`ID`.`id`")) != std::string::npos;) p.replace(at, 9, column);
        return p;
    };
    // Either host_id is '0' and the server's own id passes the rules, or both the server's id and
    // its host_id pass them.
    std::string expected = "( (`host_id`='0' AND " + with("`servers`.`id`") + ") OR (" + with("`servers`.`id`") +
                           " AND " + with("`host_id`") + "))";
    EXPECT_EQ(condition(), expected);
    EXPECT_NE(take().find("FUNCTION get_accessible_servers_query(*where, size): 30100\n"), std::string::npos);

    // a smaller buffer gets the beginning of the text, terminated
    char small[12];
    std::memset(small, 'Z', sizeof small);
    // With size 10, nine characters and a terminator are written, and byte 10 keeps its 'Z'.
    get_accessible_servers_query(small, 10);
    EXPECT_STREQ(small, expected.substr(0, 9).c_str());
    EXPECT_EQ(small[10], 'Z');
    // With size 0, nothing is written, so the text from the previous call remains.
    get_accessible_servers_query(small, 0);
    EXPECT_STREQ(small, expected.substr(0, 9).c_str());
}

// ------------------------------------------------------------------ the listed cases, by hand

TEST_F(Lookup, ListedAccessCases) {
    // Groups 1 and 2 are granted to user group 2, but group 2 is denied to user 3 directly.
    group(1, "granted");
    group(2, "denied-to-user");
    grant("usergroup_servergroup_acls", 2, 1);
    grant("usergroup_servergroup_acls", 2, 2);
    grant("user_servergroup_acls", 3, 2, 'N');
    // 10: plain grant through the user group
    server(10, {{"name", "plain"}, {"servergroup_id", "1"}});
    address(10, "10.1.0.10", 1);
    // 11, 12: group granted to the user group but denied to the user; 12 has its own 'Y'
    server(11, {{"name", "group-denied"}, {"servergroup_id", "2"}});
    address(11, "10.1.0.11", 1);
    server(12, {{"name", "group-denied-server-granted"}, {"servergroup_id", "2"}});
    address(12, "10.1.0.12", 1);
    grant("user_server_acls", 3, 12, 'Y');
    // 13 on host 5: 13 is reachable, host 5 is not
    server(5, {{"name", "host-five"}, {"servergroup_id", "2"}});
    address(5, "10.1.0.5", 1);
    server(13, {{"name", "on-host-five"}, {"servergroup_id", "1"}, {"host_id", "5"}});
    address(13, "10.1.0.13", 1);
    // 14 on host 10, both reachable
    server(14, {{"name", "on-host-ten"}, {"servergroup_id", "1"}, {"host_id", "10"}});
    address(14, "10.1.0.14", 1);
    // The same address is listed twice for server 14 (main and additional), yet it belongs to one
    // server, so the lookup by address gives 1.
    address(14, "10.1.0.14", 0);  // the same address twice is still one server
    // 15: a server group that does not exist, reachable by its own grant
    server(15, {{"name", "groupless"}, {"servergroup_id", "8"}});
    address(15, "10.1.0.15", 1);
    grant("user_server_acls", 3, 15, 'Y');
    // 16: a server denied to the user on its own
    server(16, {{"name", "server-denied"}, {"servergroup_id", "1"}});
    address(16, "10.1.0.16", 1);
    grant("user_server_acls", 3, 16, 'N');
    // 17: only an additional address is searched for; 18 and 10 share one
    server(17, {{"name", "two-addresses"}, {"servergroup_id", "1"}});
    address(17, "10.1.0.17", 1);
    address(17, "10.9.9.17", 0);
    server(18, {{"name", "shares"}, {"servergroup_id", "1"}});
    address(18, "10.1.0.18", 1);
    address(18, "10.1.0.10", 0);

    struct Want {
        const char *name;
        const char *ip;
        int by_name, by_ip;
    };
    const Want wants[] = {
        {"plain", "10.1.0.10", 1, -1},  // its address is also one of server 18's
        {"group-denied", "10.1.0.11", -1, -1},
        {"group-denied-server-granted", "10.1.0.12", 1, 1},
        {"host-five", "10.1.0.5", -1, -1},
        {"on-host-five", "10.1.0.13", -1, -1},
        {"on-host-ten", "10.1.0.14", 1, 1},
        {"groupless", "10.1.0.15", -1, 1},
        {"server-denied", "10.1.0.16", -1, -1},
        {"two-addresses", "10.9.9.17", 1, 1},
        {"shares", "10.1.0.18", 1, 1},
        {"nobody", "10.1.0.99", -1, 0},
    };
    for (const Want &w : wants) {
        SERVER s = marked();
        EXPECT_EQ(get_server_by_name(&s, w.name), w.by_name) << w.name;
        s = marked();
        EXPECT_EQ(get_server_by_ip(&s, w.ip), w.by_ip) << w.ip;
    }
    // Excluded are 5 and 11 (group denied to the user), 13 (its host 5 is unreachable) and 16
    // (denied on its own).
    EXPECT_EQ(admitted(), (std::set<int>{10, 12, 14, 15, 17, 18}));

    SERVER s = marked();
    take();
    ASSERT_EQ(get_server_by_ip(&s, "10.9.9.17"), 1);
    EXPECT_EQ(s.id, 17);
    EXPECT_STREQ(s.ip_address, "10.1.0.17");  // the main address, not the one searched for
    // Every additional address is followed by a blank, including the last one.
    EXPECT_STREQ(s.addl_ips, "10.9.9.17 ");
    s = marked();
    ASSERT_EQ(get_server_by_ip(&s, "10.1.0.10"), -1);
    std::string err = take();
    EXPECT_TRUE(in_order(err, {"get_server_by_ip(): 2 server ids in result\n", "2 servers with same IP\n"}));
}

// ------------------------------------------------------------------ the record

class LookupRecord : public Lookup {
protected:
    // Group 4, "production", is granted to user group 2, so servers created by reachable() pass
    // rule 1.
    void SetUp() override {
        Lookup::SetUp();
        group(4, "production");
        grant("usergroup_servergroup_acls", 2, 4);
    }
    // A reachable server in group 4 with its main address.
    void reachable(int id, Cols cols, const std::string &ip) {
        cols.emplace_back("servergroup_id", "4");
        server(id, cols);
        address(id, ip, 1);
    }
};

TEST_F(LookupRecord, BothLookupsFillTheConnectionFields) {
    // A stored ssh_port of 0 is replaced by this default, which is why the expected port is 2222.
    my_settings.default_ssh_port = 2222;
    reachable(21,
              {{"name", "db-21"}, {"password", secret("password", "Db-21-Login-Pass")}, {"enable_ssh", "Y"},
               {"ssh_port", "0"}, {"ssh_user", "admin"}, {"fingerprint", "aa:bb:cc"}, {"tunnel_host", "jump"},
               {"use_dns", "Y"}, {"keep_password", "N"}, {"host_id", "0"}, {"comments", "not read"}},
              "10.2.0.21");
    address(21, "10.2.1.21", 0);
    address(21, "fd00::21", 0);
    // the order in which the database hands them out
    std::string order;
    // No ORDER BY, so the statement gives the database's own order; addl_ips must match it word
    // for word.
    for (const auto &r : db_.rows("SELECT `ip` FROM `lk_ips` AS `ips` WHERE `server_id`='21' AND `ips`.`main`=0"))
        order += *r[0] + " ";

    for (bool by_ip : {true, false}) {
        SCOPED_TRACE(by_ip ? "by address" : "by name");
        SERVER s = marked();
        SERVER before = s;
        ASSERT_EQ(by_ip ? get_server_by_ip(&s, "10.2.1.21") : get_server_by_name(&s, "db-21"), 1);
        std::string err = take();
        EXPECT_EQ(s.id, 21);
        EXPECT_STREQ(s.password, "Db-21-Login-Pass");
        EXPECT_EQ(s.enable_ssh, 'Y');
        EXPECT_EQ(s.port, 2222);
        EXPECT_STREQ(s.user, "admin");
        EXPECT_STREQ(s.fingerprint, "aa:bb:cc");
        EXPECT_STREQ(s.name, "db-21");
        EXPECT_STREQ(s.ip_address, "10.2.0.21");
        EXPECT_STREQ(s.tunnel_host, "jump");
        EXPECT_EQ(s.use_dns, 'Y');
        EXPECT_EQ(s.keep_password, 'N');
        EXPECT_EQ(std::string(s.addl_ips), order);
        // Only the lookup by address writes host_id, and only the lookup by name writes group; the
        // other leaves its marker.
        EXPECT_EQ(s.host_id, by_ip ? 0 : -2);
        EXPECT_STREQ(s.group, by_ip ? "entry-group" : "production");
        // fields neither lookup writes
        EXPECT_STREQ(s.comments, "entry-comments");
        EXPECT_STREQ(s.cpurl, "entry-cpurl");
        EXPECT_EQ(s.group_id, before.group_id);
        EXPECT_EQ(std::memcmp(s.ssh_private_key, before.ssh_private_key, sizeof s.ssh_private_key), 0);
        EXPECT_EQ(std::memcmp(s.switch_pass, before.switch_pass, sizeof s.switch_pass), 0);
        EXPECT_EQ(std::memcmp(s.datacenter, before.datacenter, sizeof s.datacenter), 0);

        // The condition is built again after the lookup and its trace discarded, so the exact text
        // can be placed inside the expected statement.
        std::string cond = condition();
        take();
        if (by_ip) {
            EXPECT_TRUE(in_order(
                err, {"FUNCTION get_server_by_ip(*server, ipaddr): 10.2.1.21\n",
                      "get_server_by_ip(): Query: SELECT DISTINCT `servers`.`id` FROM `lk_servers` AS `servers` JOIN "
                      "`lk_ips` AS `ips` ON `servers`.`id`=`ips`.`server_id` WHERE `ip`='10.2.1.21'\n",
                      "get_server_by_ip(): 1 server ids in result\n",
                      "FUNCTION get_accessible_servers_query(*where, size): 30100\n",
                      "get_server_by_ip(): Query: SELECT `password`, `enable_ssh`, `ssh_port`, `ssh_user`, "
                      "`fingerprint`, `name`, `ips`.`ip` AS `ip_address`, `tunnel_host`, `host_id`, `use_dns`, "
                      "`keep_password` FROM `lk_servers` AS `servers` JOIN `lk_ips` AS `ips` ON "
                      "`servers`.`id`=`ips`.`server_id` WHERE `servers`.`id`='21' AND `ips`.`main`=1 AND " +
                          cond + "\n",
                      "\nServer:-\nPassword: ********\nSSH enabled: Y\nSSH port: 0\nSSH user: admin\nFingerprint: "
                      "aa:bb:cc\nName: db-21\nIP: 10.2.0.21\nTunnel host: jump\nHost ID: 0\nUse DNS: Y\nKeep Password: "
                      "N\n\n",
                      "get_server_by_ip(addl_ips): Query: SELECT `ip` FROM `lk_ips` AS `ips` WHERE `server_id`='21' "
                      "AND `ips`.`main`=0\n"}));
        } else {
            EXPECT_TRUE(in_order(
                err, {"FUNCTION get_server_by_name(*server, name): db-21\n",
                      "FUNCTION get_accessible_servers_query(*where, size): 30100\n",
                      "get_server_by_name(): Query: SELECT `password`, `enable_ssh`, `ssh_port`, `ssh_user`, "
                      "`fingerprint`, `servers`.`name` AS `name`, `ips`.`ip` AS `ip_address`, `tunnel_host`, "
                      "`servers`.`id` AS `server_id`, `use_dns`, `servergroups`.`name` AS `group`, `keep_password` "
                      "FROM `lk_servers` AS `servers` JOIN `lk_ips` AS `ips` ON `servers`.`id`=`ips`.`server_id` "
                      "JOIN `lk_servergroups` AS `servergroups` ON `servers`.`servergroup_id`=`servergroups`.`id` "
                      "WHERE `servers`.`name`='db-21' AND `ips`.`main`=1 AND (" +
                          cond + ")\n",
                      "\nServer:-\nPassword: ********\nSSH enabled: Y\nSSH port: 0\nSSH user: admin\nFingerprint: "
                      "aa:bb:cc\nName: db-21\nIP: 10.2.0.21\nTunnel host: jump\nID: 21\nUse DNS: Y\nGroup: "
                      "production\nKeep Password: N\n\n",
                      "get_server_by_name(addl_ips): Query: SELECT `ip` FROM `lk_ips` AS `ips` WHERE "
                      "`server_id`='21' AND `ips`.`main`=0\n"}));
        }
        std::istringstream in(order);
        std::vector<std::string> lines;
        // Each additional address is also traced on a line of its own, in the same order.
        for (std::string ip; in >> ip;) lines.push_back(ip + "\n");
        EXPECT_TRUE(in_order(err, lines));
    }
}

TEST_F(LookupRecord, NullColumnsAndPortsAndNoAdditionalAddress) {
    reachable(31,
              {{"name", "bare"}, {"password", std::nullopt}, {"enable_ssh", std::nullopt}, {"ssh_port", std::nullopt},
               {"ssh_user", std::nullopt}, {"fingerprint", std::nullopt}, {"tunnel_host", std::nullopt},
               {"use_dns", std::nullopt}, {"keep_password", std::nullopt}},
              "10.3.0.31");
    reachable(32, {{"name", "empty"}, {"password", ""}, {"ssh_user", ""}, {"ssh_port", "-4"}}, "10.3.0.32");
    struct Port {
        int id, default_port, expected;
    };
    // A NULL port with default 2222 gives 2222; with default 0 it gives 22. Port -4 gives 22 with
    // default -1 and 2200 with default 2200. So a non-positive port takes the default, and a
    // non-positive default takes 22.
    for (Port p : {Port{31, 2222, 2222}, Port{31, 0, 22}, Port{32, -1, 22}, Port{32, 2200, 2200}}) {
        my_settings.default_ssh_port = p.default_port;
        for (bool by_ip : {true, false}) {
            SERVER s = marked();
            ASSERT_EQ(by_ip ? get_server_by_ip(&s, p.id == 31 ? "10.3.0.31" : "10.3.0.32")
                            : get_server_by_name(&s, p.id == 31 ? "bare" : "empty"),
                      1);
            EXPECT_EQ(s.port, p.expected) << p.id << " " << p.default_port;
            // A NULL password and an empty one both give the "{EMPTY}" marker.
            EXPECT_STREQ(s.password, "{EMPTY}");
            EXPECT_STREQ(s.user, "");
            EXPECT_STREQ(s.addl_ips, "");
            if (p.id == 31) {
                // NULL single-character columns come back as '\0', and NULL text columns as empty
                // strings.
                EXPECT_EQ(s.enable_ssh, '\0');
                EXPECT_STREQ(s.fingerprint, "");
                EXPECT_STREQ(s.tunnel_host, "");
                EXPECT_EQ(s.use_dns, '\0');
                EXPECT_EQ(s.keep_password, '\0');
            }
        }
    }
}

TEST_F(LookupRecord, PasswordsThatDoNotDecryptGiveTheMarkerAndTheirCode) {
    auto damaged = bvtest::damaged_values(key(), foreign());
    int id = 40;
    for (const auto &d : damaged) {
        SCOPED_TRACE(d.why);
        std::string ip = "10.4.0." + std::to_string(id);
        reachable(id, {{"name", "s" + std::to_string(id)}, {"password", d.text}}, ip);
        SERVER s = marked();
        ASSERT_EQ(get_server_by_ip(&s, ip.c_str()), 1);
        EXPECT_STREQ(s.password, "{ERROR}");
        // Each lookup reports its own code: 7430 by address, 7440 by name.
        EXPECT_NE(take().find("ERROR 7430\n"), std::string::npos);
        s = marked();
        ASSERT_EQ(get_server_by_name(&s, ("s" + std::to_string(id)).c_str()), 1);
        EXPECT_STREQ(s.password, "{ERROR}");
        EXPECT_NE(take().find("ERROR 7440\n"), std::string::npos);
        ++id;
    }
    // one block is the most the password's 257 bytes take
    const std::string p214 = bvtest::text_of(214, 'a'), p215 = bvtest::text_of(215, 'b');
    // A 214-character password decrypts whole; one of 215 does not, and gives "{ERROR}".
    reachable(60, {{"name", "p214"}, {"password", secret("214", p214)}}, "10.4.1.60");
    reachable(61, {{"name", "p215"}, {"password", secret("215", p215)}}, "10.4.1.61");
    SERVER s = marked();
    ASSERT_EQ(get_server_by_name(&s, "p214"), 1);
    EXPECT_EQ(std::string(s.password), p214);
    ASSERT_EQ(get_server_by_ip(&s, "10.4.1.61"), 1);
    EXPECT_STREQ(s.password, "{ERROR}");
}

// Additional addresses go in whole: up to the field's 1023 characters
// exactly, and an address that would not fit is left out with a trace
// line, never cut.
TEST_F(LookupRecord, AdditionalAddressesUpToTheFieldsCapacity) {
    // 31 addresses of 32 characters and a blank fill 1023 characters exactly
    reachable(50, {{"name", "full"}}, "10.5.0.50");
    std::string expected;
    for (int i = 0; i < 31; ++i) {
        char ip[40];
        // Each address is 32 characters, 33 with its blank, and 31 × 33 = 1023.
        std::snprintf(ip, sizeof ip, "2001:db8:aaaa:bbbb:cccc:dddd:%03d", i);
        address(50, ip, 0);
    }
    SERVER s = marked();
    ASSERT_EQ(get_server_by_name(&s, "full"), 1);
    EXPECT_EQ(std::strlen(s.addl_ips), 1023u);
    EXPECT_EQ(words(s.addl_ips).size(), 31u);

    // one more than fits: 26 of 39 characters take 1040
    reachable(51, {{"name", "over"}}, "10.5.0.51");
    std::set<std::string> all;
    for (int i = 0; i < 26; ++i) {
        char ip[48];
        // Each address is 39 characters, 40 with its blank. 25 take 1000, and a 26th would reach
        // 1040, so one address is left out.
        std::snprintf(ip, sizeof ip, "2001:0db8:0000:0000:0000:0000:0000:%04d", i);
        address(51, ip, 0);
        all.insert(ip);
    }
    take();
    s = marked();
    ASSERT_EQ(get_server_by_ip(&s, "10.5.0.51"), 1);
    std::string err = take();
    auto got = words(s.addl_ips);
    EXPECT_EQ(got.size(), 25u);
    for (const std::string &w : got) EXPECT_TRUE(all.count(w)) << "not one of the addresses: " << w;
    // Whole addresses only: the text still ends on a blank.
    EXPECT_EQ(s.addl_ips[std::strlen(s.addl_ips) - 1], ' ');
    EXPECT_NE(err.find("get_server_by_ip(addl_ips): no room for the additional address 2001:0db8:"), std::string::npos)
        << err;
}

TEST_F(LookupRecord, QuotesInAddressesAndNamesAreMatchedLiterally) {
    // The name holds a quote and a backslash, and the address holds quoted SQL text. Both must
    // match only their exact stored value.
    reachable(70, {{"name", "o'brien \\ co"}}, "10.7.0.70' OR '1'='1");
    reachable(71, {{"name", "other"}}, "10.7.0.71");
    SERVER s = marked();
    ASSERT_EQ(get_server_by_name(&s, "o'brien \\ co"), 1);
    EXPECT_EQ(s.id, 70);
    s = marked();
    ASSERT_EQ(get_server_by_ip(&s, "10.7.0.70' OR '1'='1"), 1);
    EXPECT_EQ(s.id, 70);
    s = marked();
    EXPECT_EQ(get_server_by_name(&s, "x' OR '1'='1"), -1);
    // Injected text matches no row: not found by name gives -1, while no owner by address gives 0.
    EXPECT_EQ(get_server_by_ip(&s, "x' OR '1'='1"), 0);
    EXPECT_EQ(get_server_by_name(&s, "other' -- "), -1);
}

TEST_F(LookupRecord, FailedStatementsGiveMinusTwoAndLeaveTheRecord) {
    reachable(80, {{"name", "eighty"}}, "10.8.0.80");
    const SERVER untouched = marked();
    struct Case {
        const char *drop;
        bool by_ip;
        const char *statement;
    };
    // Each dropped table breaks a different statement. The drops add up, so their order matters:
    // ips goes last because it breaks the first statement of the lookup by address.
    const Case cases[] = {
        {"lk_servergroups", false, "Query failed (SELECT `password`, `enable_ssh`, `ssh_port`, `ssh_user`, "
                                   "`fingerprint`, `servers`.`name` AS `name`"},
        {"lk_user_server_acls", true, "Query failed (SELECT `password`, `enable_ssh`, `ssh_port`, `ssh_user`, "
                                      "`fingerprint`, `name`, `ips`.`ip` AS `ip_address`"},
        {"lk_ips", true, "Query failed (SELECT DISTINCT `servers`.`id` FROM `lk_servers`"},
    };
    // a name too long for the statement is refused, never cut
    SERVER s = marked();
    // A 40000-character name is refused with -2 before any statement runs, and the record is left
    // as it was.
    EXPECT_EQ(get_server_by_name(&s, std::string(40000, 'n').c_str()), -2);
    EXPECT_NE(take().find("get_server_by_name(): Statement too long ("), std::string::npos);
    EXPECT_EQ(get_server_by_ip(&s, std::string(41000, '1').c_str()), -2);
    EXPECT_NE(take().find("get_server_by_ip(): Statement too long ("), std::string::npos);
    EXPECT_EQ(std::memcmp(&s, &untouched, sizeof s), 0);
    for (const Case &c : cases) {
        db_.sql(std::string("DROP TABLE `") + c.drop + "`");
        SERVER s = marked();
        EXPECT_EQ(c.by_ip ? get_server_by_ip(&s, "10.8.0.80") : get_server_by_name(&s, "eighty"), -2) << c.drop;
        std::string err = take();
        EXPECT_NE(err.find(c.statement), std::string::npos) << err;
        EXPECT_NE(err.find("Error 1146: Table '" + db_.name() + "." + c.drop + "' doesn't exist\n"), std::string::npos)
            << err;
        EXPECT_EQ(std::memcmp(&s, &untouched, sizeof s), 0) << c.drop;
    }
}

TEST_F(LookupRecord, MarkersAndMessagesComeFromTheCatalogue) {
    // The catalogue maps both markers and the duplicate-address message to other texts.
    bvtest::Catalogue cat({{"{EMPTY}", "{LEER}"},
                           {"{ERROR}", "{FEHLER}"},
                           {"%d servers with same IP\n", "%d Server mit derselben Adresse\n"}});
    ASSERT_TRUE(cat.ok()) << cat.error();
    reachable(90, {{"name", "ninety"}}, "10.9.0.90");
    // "AAAA" does not decrypt, so its marker is "{ERROR}", translated to "{FEHLER}".
    reachable(91, {{"name", "ninety-one"}, {"password", "AAAA"}}, "10.9.0.91");
    address(91, "10.9.0.90", 0);
    reachable(92, {{"name", "ninety-two"}}, "10.9.0.92");
    // run_child keeps cat.use() and its effect inside a separate process.
    auto r = bvtest::run_child([&] {
        cat.use();
        SERVER s = marked();
        get_server_by_name(&s, "ninety-two");
        std::printf("[%s]", s.password);
        get_server_by_name(&s, "ninety-one");
        std::printf("[%s]", s.password);
        std::printf("[%d]\n", get_server_by_ip(&s, "10.9.0.90"));
    });
    child_err(r.err);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("[{LEER}][{FEHLER}][-1]"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("2 Server mit derselben Adresse\n"), std::string::npos) << r.err;
}

}  // namespace
