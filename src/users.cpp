// Account state in the users table, and the authentication log.
//
// Every change runs on the local database first and is then handed to
// cluster replication with the identical statement text. Times are taken
// here and written as literals, so the peer and its queue store the same
// values as this node.
#include <libintl.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "brivane/libbvl.h"
#include "internal/dbquery.h"
#include "internal/trace.h"

namespace {

// Runs a changing statement of an operation that cannot go on after a
// failure, then hands it to replication after the connection is closed.
void change_and_replicate(bv::Db &db, const bv::Statement &st) {
    if (db.exec(st) != bv::Status::Ok) db.exit_failed();
    db.close();
    bv::replicate(st);
}

// Seconds since the epoch as the statements write them.
unsigned long now_seconds(std::time_t t) { return static_cast<unsigned long>(t); }

}  // namespace

extern "C" {

void user_check(const USER *user) {
    int id = user ? user->id : 0;
    bv::trace("FUNCTION user_check(user): %d\n", id);
    bool active = false;
    if (user) {
        bv::Db db(0);
        bv::Statement st(db, "user_check");
        st.add("SELECT `status` FROM `%susers` WHERE `id`='%d'", bv::prefix(), id);
        bv::Rows rows;
        if (db.query(st, rows) != bv::Status::Ok) db.exit_failed();
        if (MYSQL_ROW row = rows.next()) {
            // Exactly 1 is active: 2, 0, NULL and any other text are not.
            if (row[0]) {
                errno = 0;
                char *end = nullptr;
                long v = std::strtol(row[0], &end, 10);
                active = errno == 0 && end != row[0] && *end == '\0' && v == 1;
            }
            while (rows.next()) {
            }
        }
        // a row that broke off says nothing about the account
        if (db.ended(st, rows) != bv::Status::Ok) db.exit_failed();
    }  // result released, connection closed
    if (active) return;
    char msg[1024];
    std::snprintf(msg, sizeof msg, "%s [E3]", dgettext("brivane", "Account suspended. Contact administrator."));
    cleanup_n_exit(1, msg);
}

void suspend_user(const USER *user, const char *msg) {
    if (!user) {
        bv::trace("FUNCTION suspend_user(user, msg): %s, %s\n", bv::kNull, bv::show(msg));
        bv::trace("suspend_user(): no user record, nothing changed\n");
        return;
    }
    bv::trace("FUNCTION suspend_user(user, msg): %d, %s\n", user->id, bv::show(msg));
    bv::Db db(0);
    bv::Statement st(db, "suspend_user");
    st.add("UPDATE `%susers` SET `status`='0', `suspend_reason`='", bv::prefix());
    st.escape(msg);
    st.add("' WHERE `id`='%d'", user->id);
    change_and_replicate(db, st);
}

void update_sct(int sct, int user_id) {
    bv::trace("FUNCTION update_sct(sct, user_id): %d, %d\n", sct, user_id);
    bv::Db db(0);
    bv::Statement st(db, "update_sct");
    st.add("UPDATE `%susers` SET `priv`='%d' WHERE `id`='%d'", bv::prefix(), sct, user_id);
    change_and_replicate(db, st);
}

void update_last_login(const char *remote_ip, int user_id) {
    bv::trace("FUNCTION update_last_login(remote_ip, user_id): %s, %d\n", bv::show(remote_ip), user_id);
    bv::Db db(0);
    std::time_t now = std::time(nullptr);
    tzset();
    std::tm local{};
    char when[21] = {};
    if (!localtime_r(&now, &local) || std::strftime(when, 20, "%Y-%m-%d %H:%M:%S", &local) == 0) {
        // Without the local time there is no login time to store; nothing
        // is written rather than a made-up value.
        std::perror("localtime");
        db.exit_failed();
    }
    when[sizeof when - 1] = '\0';
    bv::Statement st(db, "update_last_login");
    st.add("UPDATE `%susers` SET `last_login_at`='%s', `last_login_from`='", bv::prefix(), when);
    st.escape(remote_ip);
    st.add("', last_login_type='s', last_activity='%lu' WHERE `id`='%d'", now_seconds(now), user_id);
    change_and_replicate(db, st);
}

void update_last_activity(int user_id) {
    bv::trace("FUNCTION update_last_activity(user_id): %d\n", user_id);
    bv::Db db(0);
    std::time_t now = std::time(nullptr);
    bv::Statement st(db, "update_last_activity");
    st.add("UPDATE `%susers` SET last_activity='%lu' WHERE `id`='%d'", bv::prefix(), now_seconds(now), user_id);
    change_and_replicate(db, st);
}

}  // extern "C"

// ---- authentication log ----

namespace {

constexpr std::size_t kPartLen = 1024;  // one optional part of the INSERT
constexpr std::size_t kValueMax = kPartLen - 1;

// The INSERT of one log_auth call, built part by part. A part that does
// not fit its buffer refuses the whole call: a cut part could leave its
// quote open and turn the next caller value into SQL.
class AuthInsert {
public:
    explicit AuthInsert(bv::Db &db) : db_(db), st_(db, "log_auth") {}

    bv::Statement &statement() { return st_; }
    bool refused() const { return refused_ || st_.refused(); }

    // A part without caller text (numbers, the expiry).
    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (refused()) return;
        char part[kPartLen];
        va_list ap;
        va_start(ap, fmt);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        int n = std::vsnprintf(part, sizeof part, fmt, ap);
#pragma GCC diagnostic pop
        va_end(ap);
        append(part, n);
    }

    // ", `column` = '<escaped value>'" when value is given.
    void text(const char *column, const char *value) {
        if (!value || refused()) return;
        std::size_t n = std::strlen(value);
        const std::size_t frame = std::strlen(", `` = ''") + std::strlen(column);
        if (n + frame > kValueMax) {  // even unescaped it cannot fit the part
            refuse(n + frame);
            return;
        }
        char escaped[2 * kValueMax + 1];
        unsigned long w = mysql_real_escape_string(db_.handle(), escaped, value, n);
        if (w == static_cast<unsigned long>(-1)) {
            refuse(2 * n + frame);
            return;
        }
        char part[kPartLen];
        int k = std::snprintf(part, sizeof part, ", `%s` = '%s'", column, escaped);
        append(part, k);
    }

private:
    void append(const char *part, int n) {
        if (n < 0 || static_cast<std::size_t>(n) >= kPartLen) {
            refuse(n < 0 ? 0 : static_cast<std::size_t>(n));
            return;
        }
        if (st_.add("%s", part)) bv::trace("%s\n", part);
    }

    void refuse(std::size_t wanted) {
        std::fprintf(stderr, "log_auth(): Part too long (%zu bytes), refused\n", wanted);
        refused_ = true;
    }

    bv::Db &db_;
    bv::Statement st_;
    bool refused_ = false;
};

// The expiry of a successful login, or nothing (with the report the
// failure calls for).
void add_expiry(AuthInsert &ins, const char *type, const char *status) {
    if (std::strncmp(status, "succe", 5) != 0 || !type || std::strncmp(type, "login", 5) != 0 ||
        my_settings.shell_activity_timeout <= 0)
        return;
    std::time_t expiry = std::time(nullptr) + my_settings.shell_activity_timeout;
    std::tm local{};
    if (!localtime_r(&expiry, &local)) {
        std::perror("localtime");
        return;
    }
    char when[80];
    if (std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local) == 0) {
        std::fputs("strftime returned 0", stderr);
        return;
    }
    ins.add(", `expiry` = '%s'", when);
}

}  // namespace

extern "C" {

void log_auth(uid_t uid, const char *username, int user_id, int usergroup_id, const char *email, const char *type,
              const char *status, const char *reason, const char *mode, const char *client_addr,
              const char *server_addr, const char *node, const char *nodestate, unsigned int skip_remote_update) {
    bv::trace("FUNCTION log_auth(username, type, status): %u, %s, %s\n", static_cast<unsigned>(uid), bv::show(type),
              bv::show(status));
    bv::Db db(0);
    AuthInsert ins(db);
    ins.statement().add("INSERT INTO `%sauthlogs` SET `interface` = 'BVSH', `created` = NOW()", bv::prefix());
    if (uid != 0) ins.add(", `uid` = %u", static_cast<unsigned>(uid));
    ins.text("username", username);
    if (user_id != 0) ins.add(", `user_id` = %d", user_id);
    if (usergroup_id != 0) ins.add(", `usergroup_id` = %d", usergroup_id);
    ins.text("email", email);
    ins.text("type", type);
    if (status) {
        ins.text("status", status);
        if (!ins.refused()) add_expiry(ins, type, status);
    }
    ins.text("reason", reason);
    ins.text("mode", mode);
    ins.text("client_addr", client_addr);
    ins.text("server_addr", server_addr);
    ins.text("node", node);
    ins.text("nodestate", nodestate);
    if (ins.refused()) return;  // reported once; no row, no replay

    if (db.exec(ins.statement()) != bv::Status::Ok) return;  // reported; no replay
    // Handed over while the local connection is still open.
    if (skip_remote_update != 1) bv::replicate(ins.statement());
    db.close();
}

}  // extern "C"
