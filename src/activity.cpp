// The activity records: the rows the gateway's programs write about what
// their users do (gateway and server connections, file copies, session log
// files, action records). Thirteen operations that differ only in their
// statement, their values and their result, so they are one table of
// members driven by one function, record(). Each runs one statement on a
// connection of its own; none of them is replicated to a cluster peer.
#include <libintl.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>

#include "brivane/libbvl.h"
#include "internal/dbquery.h"
#include "internal/trace.h"

namespace {

// What an identifier of 0 means to a member. The identifier is always the
// member's first value.
enum class Zero {
    NoId,            // a creating member: there is no identifier to test
    ReturnsAtOnce,   // 0 names no row: only the entry line, no connection
    Runs,            // the statement runs as for any identifier
};

// What a member returns, and how it takes an unreachable database.
enum class Result {
    NewId,    // the new row's identifier, 0 on failure; unreachable: the process ends
    Nothing,  // failures show only on standard error; unreachable: the process ends
    Written,  // 0 written, -1 not; unreachable: -1 (connect_database returns)
};

// One member of the family.
//  entry:     the entry trace line; its conversions show the parameters in
//             order.
//  statement: the template; its first conversion is the table prefix.
//  order:     which value fills each later conversion of the template, by
//             position in the call: the parameters, then any values the
//             operation adds itself (add_gwactivity's status).
// Conversions: %d int, %llu identifier (my_ulonglong), %lu byte count
// (unsigned long), %s text (escaped on the member's own connection in the
// statement, shown as it is in the entry line).
struct Member {
    const char *name;
    const char *entry;
    const char *statement;
    const char *order;
    Zero zero;
    Result result;
};

constexpr Member kMembers[] = {
    {"add_gwactivity",
     "FUNCTION add_gwactivity(uid, ssh_remote_ip, ssh_remote_port, ssh_local_ip, ssh_local_port): %d, %s, %s, %s, %s\n",
     "INSERT INTO `%sgwactivity_logs` (`uid`, `remote_ip`, `remote_port`, `local_ip`, `local_port`, `status`, "
     "`login_time`) VALUES ('%d', '%s', '%s', '%s', '%s', '%s', NOW())",
     "012345", Zero::NoId, Result::NewId},
    {"update_gwactivity_userstatus",
     "FUNCTION update_gwactivity_userstatus(id, user_id, status): %llu, %d, %s\n",
     "UPDATE `%sgwactivity_logs` SET `user_id`='%d', `status`='%s' WHERE `id`='%llu'",
     "120", Zero::ReturnsAtOnce, Result::Nothing},
    {"update_gwactivity_idle",
     "FUNCTION update_gwactivity_idle(id, idle): %llu, %d\n",
     "UPDATE `%sgwactivity_logs` SET `idle_time`='%d' WHERE `id`='%llu'",
     "10", Zero::ReturnsAtOnce, Result::Nothing},
    {"update_gwactivity_remote",
     "FUNCTION update_gwactivity_remote(id, remote_time): %llu, %d\n",
     "UPDATE `%sgwactivity_logs` SET `remote_time`='%d' WHERE `id`='%llu'",
     "10", Zero::ReturnsAtOnce, Result::Nothing},
    {"add_serveractivity",
     "FUNCTION add_serveractivity(gwactivity_id, user_id, server_id, type): %llu, %d, %d, %s\n",
     "INSERT INTO `%sserveractivity_logs` (`user_id`, `server_id`, `gwactivity_id`, `type`, `status`, `login_time`) "
     "VALUES ('%d', '%d', '%llu', '%s', 'FAILED', NOW())",
     "1203", Zero::NoId, Result::NewId},
    {"update_serveractivity_status",
     "FUNCTION update_serveractivity_status(id, status): %llu, %s\n",
     "UPDATE `%sserveractivity_logs` SET `status`='%s' WHERE `id`='%llu'",
     "10", Zero::ReturnsAtOnce, Result::Nothing},
    {"update_serveractivity_idle",
     "FUNCTION update_serveractivity_idle(id, input_idle, output_idle): %llu, %d, %d\n",
     "UPDATE `%sserveractivity_logs` SET `input_idle_time`='%d', `output_idle_time`='%d' WHERE `id`='%llu'",
     "120", Zero::ReturnsAtOnce, Result::Nothing},
    {"add_scplog",
     "FUNCTION add_scplog(gwactivity_id, user_id, src_server_id, dst_server_id, src_file, dst_file, bytes): "
     "%llu, %d, %d, %d, %s, %s, %lu\n",
     "INSERT INTO `%sscplogs` (`user_id`, `src_server_id`, `dst_server_id`, `gwactivity_id`, `src_file_path`, "
     "`dst_file_path`, `bytes`, `status`, `start_time`) VALUES ('%d', '%d', '%d', '%llu', '%s', '%s', '%lu', "
     "'Started', NOW())",
     "1230456", Zero::NoId, Result::NewId},
    {"update_scplog",
     "FUNCTION update_scplog(id, status): %llu, %s\n",
     "UPDATE `%sscplogs` SET `status`='%s' WHERE `id`='%llu'",
     "10", Zero::ReturnsAtOnce, Result::Nothing},
    {"update_scplog_bytes",
     "FUNCTION update_scplog_bytes(id, bytes): %llu, %lu\n",
     "UPDATE `%sscplogs` SET `bytes`='%lu' WHERE `id`='%llu'",
     "10", Zero::ReturnsAtOnce, Result::Nothing},
    {"begin_sshlog",
     "FUNCTION begin_sshlog(serveractivity_id, user_id, server_id, ssh_user, type, file, encryption, mexecid): "
     "%llu, %d, %d, %s, %s, %s, %d, %s\n",
     "INSERT INTO `%ssshlogs` (`user_id`, `server_id`, `serveractivity_id`, `ssh_user`, `type`, `status`, `file`, "
     "`encryption`, `mexecid`, `created`) VALUES ('%d', '%d', '%llu', '%s', '%s', 'begin', '%s', '%d', '%s', NOW())",
     "12034567", Zero::NoId, Result::NewId},
    {"end_sshlog",
     "FUNCTION end_sshlog(log_id): %llu\n",
     "UPDATE `%ssshlogs` SET `status` = 'end' WHERE id='%llu'",
     "0", Zero::Runs, Result::Nothing},
    {"add_binlog",
     "FUNCTION add_binlog(object, action, param): %s, %s, %s\n",
     "INSERT INTO `%sblogs` (`object`, `action`, `param`) VALUES ('%s','%s','%s')",
     "012", Zero::NoId, Result::Written},
};

// ---- formats ----

// A stretch of a format: literal text up to the next conversion, and that
// conversion ('d', 'u' for %llu, 'l' for %lu, 's'; '?' for anything else;
// 0 at the end of the format).
struct Piece {
    const char *text;
    std::size_t len;
    char conv;
};

constexpr Piece next_piece(const char *&p) {
    const char *start = p;
    while (*p != '\0' && *p != '%') ++p;
    Piece piece{start, static_cast<std::size_t>(p - start), 0};
    if (*p == '%') {
        ++p;
        if (p[0] == 'd' || p[0] == 's') {
            piece.conv = p[0];
            p += 1;
        } else if (p[0] == 'l' && p[1] == 'l' && p[2] == 'u') {
            piece.conv = 'u';
            p += 3;
        } else if (p[0] == 'l' && p[1] == 'u') {
            piece.conv = 'l';
            p += 2;
        } else {
            piece.conv = '?';
        }
    }
    return piece;
}

// The conversion that shows a value of type T.
template <typename T>
constexpr char kind_of() {
    if constexpr (std::is_same_v<T, int>)
        return 'd';
    else if constexpr (std::is_same_v<T, my_ulonglong>)
        return 'u';
    else if constexpr (std::is_same_v<T, unsigned long>)
        return 'l';
    else if constexpr (std::is_same_v<T, const char *>)
        return 's';
    else
        static_assert(!sizeof(T), "activity records take int, my_ulonglong, unsigned long and text values");
}

template <typename... A>
struct Kinds {
    static constexpr char text[] = {kind_of<A>()..., '\0'};
};

// Whether a member's entry line and template take exactly the values of a
// call of these kinds, in its order, each value used.
constexpr bool takes(const Member &m, const char *kinds) {
    std::size_t n = 0;
    while (kinds[n] != '\0') ++n;
    // the entry line: the parameters, in order
    const char *p = m.entry;
    std::size_t shown = 0;
    for (Piece piece = next_piece(p); piece.conv != 0; piece = next_piece(p)) {
        if (shown >= n || piece.conv != kinds[shown]) return false;
        ++shown;
    }
    // the template: the prefix, then the values that order names
    p = m.statement;
    if (next_piece(p).conv != 's') return false;
    bool used[16] = {};
    if (n > 16) return false;
    std::size_t i = 0;
    for (Piece piece = next_piece(p); piece.conv != 0; piece = next_piece(p), ++i) {
        if (m.order[i] < '0' || m.order[i] > '9') return false;
        std::size_t v = static_cast<std::size_t>(m.order[i] - '0');
        if (v >= n || piece.conv != kinds[v]) return false;
        used[v] = true;
    }
    if (m.order[i] != '\0') return false;
    for (std::size_t v = 0; v < n; ++v)
        if (!used[v]) return false;
    // the identifier a zero rule looks at
    if (m.zero != Zero::NoId && kinds[0] != 'u') return false;
    return true;
}

consteval std::size_t member(std::string_view name) {
    for (std::size_t i = 0; i < std::size(kMembers); ++i)
        if (name == kMembers[i].name) return i;
    throw "no activity record member of that name";
}

// ---- the driver ----

// One value of a call.
struct Value {
    char kind;
    long long i = 0;
    unsigned long long u = 0;
    const char *s = nullptr;

    Value(int v) : kind('d'), i(v) {}
    Value(my_ulonglong v) : kind('u'), u(v) {}
    Value(unsigned long v) : kind('l'), u(v) {}
    Value(const char *v) : kind('s'), s(v) {}
};

// A number as the trace and the statement write it: in decimal.
std::string decimal(const Value &v) {
    char buf[24];
    if (v.kind == 'd')
        std::snprintf(buf, sizeof buf, "%d", static_cast<int>(v.i));
    else if (v.kind == 'u')
        std::snprintf(buf, sizeof buf, "%llu", v.u);
    else
        std::snprintf(buf, sizeof buf, "%lu", static_cast<unsigned long>(v.u));
    return buf;
}

void trace_entry(const Member &m, const Value *values) {
    std::string line;
    const char *p = m.entry;
    std::size_t i = 0;
    for (Piece piece = next_piece(p);; piece = next_piece(p)) {
        line.append(piece.text, piece.len);
        if (piece.conv == 0) break;
        const Value &v = values[i++];
        line += v.kind == 's' ? bv::show(v.s) : decimal(v);
    }
    bv::trace("%s", line.c_str());
}

struct Outcome {
    bool written = false;
    my_ulonglong id = 0;
};

// The whole of one member's work: entry line, identifier rule, connection,
// statement built from the template (refused, never cut, when it would not
// fit its buffer), run, result. The connection closes on every path.
Outcome run(const Member &m, const Value *values) {
    trace_entry(m, values);
    if (m.zero == Zero::ReturnsAtOnce && values[0].u == 0) return {};

    bv::Db db(m.result == Result::Written ? 1 : 0);
    if (!db) return {};  // connect_database has reported it

    bv::Statement st(db, m.name);
    const char *p = m.statement;
    Piece piece = next_piece(p);
    st.add("%.*s%s", static_cast<int>(piece.len), piece.text, bv::prefix());
    for (std::size_t i = 0; !st.refused(); ++i) {  // a refused statement stays refused: stop building it
        piece = next_piece(p);
        st.add("%.*s", static_cast<int>(piece.len), piece.text);
        if (piece.conv == 0) break;
        const Value &v = values[m.order[i] - '0'];
        if (v.kind != 's')
            st.add("%s", decimal(v).c_str());
        else
            st.escape(v.s);  // an absent text is written as the empty text
    }
    if (db.exec(st) != bv::Status::Ok) return {};  // reported by the helper
    return {true, m.result == Result::NewId ? db.insert_id() : 0};
}

// Calls member M with a call's values, checked at compile time against the
// member's entry line and template; returns what the member returns.
template <std::size_t M, typename... A>
auto record(A... args) {
    constexpr const Member &m = kMembers[M];
    static_assert(takes(m, Kinds<A...>::text), "the values do not match the member's entry line and template");
    const Value values[] = {Value(args)...};
    [[maybe_unused]] const Outcome o = run(m, values);
    if constexpr (m.result == Result::NewId)
        return o.id;
    else if constexpr (m.result == Result::Written)
        return o.written ? 0 : -1;
}

}  // namespace

extern "C" my_ulonglong add_gwactivity(int uid, const char *ssh_remote_ip, const char *ssh_remote_port,
                                       const char *ssh_local_ip, const char *ssh_local_port) {
    // A new connection reads as failed until its program records the outcome.
    const char *status = dgettext("brivane", "FAILED");
    return record<member("add_gwactivity")>(uid, ssh_remote_ip, ssh_remote_port, ssh_local_ip, ssh_local_port,
                                            status);
}

extern "C" void update_gwactivity_userstatus(my_ulonglong id, int user_id, const char *status) {
    record<member("update_gwactivity_userstatus")>(id, user_id, status);
}

extern "C" void update_gwactivity_idle(my_ulonglong id, int idle) {
    record<member("update_gwactivity_idle")>(id, idle);
}

extern "C" void update_gwactivity_remote(my_ulonglong id, int remote_time) {
    record<member("update_gwactivity_remote")>(id, remote_time);
}

extern "C" my_ulonglong add_serveractivity(my_ulonglong gwactivity_id, int user_id, int server_id, const char *type) {
    return record<member("add_serveractivity")>(gwactivity_id, user_id, server_id, type);
}

extern "C" void update_serveractivity_status(my_ulonglong id, const char *status) {
    record<member("update_serveractivity_status")>(id, status);
}

extern "C" void update_serveractivity_idle(my_ulonglong id, int input_idle, int output_idle) {
    record<member("update_serveractivity_idle")>(id, input_idle, output_idle);
}

extern "C" my_ulonglong add_scplog(my_ulonglong gwactivity_id, int user_id, int src_server_id, int dst_server_id,
                                   const char *src_file, const char *dst_file, unsigned long bytes) {
    return record<member("add_scplog")>(gwactivity_id, user_id, src_server_id, dst_server_id, src_file, dst_file,
                                        bytes);
}

extern "C" void update_scplog(my_ulonglong id, const char *status) {
    record<member("update_scplog")>(id, status);
}

extern "C" void update_scplog_bytes(my_ulonglong id, unsigned long bytes) {
    record<member("update_scplog_bytes")>(id, bytes);
}

extern "C" my_ulonglong begin_sshlog(my_ulonglong serveractivity_id, int user_id, int server_id, const char *ssh_user,
                                     const char *type, const char *file, int encryption, const char *mexecid) {
    return record<member("begin_sshlog")>(serveractivity_id, user_id, server_id, ssh_user, type, file, encryption,
                                          mexecid);
}

extern "C" void end_sshlog(my_ulonglong log_id) { record<member("end_sshlog")>(log_id); }

extern "C" int add_binlog(const char *object, const char *action, const char *param) {
    return record<member("add_binlog")>(object, action, param);
}
