/*
 * A Db opens its connection through connect_database, and a Statement or LongStatement collects
 * its text and escapes it on that Db's handle. Db::run_text is the only place where text is traced
 * and sent. Every run path checks refused() or open_ first, so a refused statement or a closed
 * connection sends nothing. replicate passes a statement's text to the receiver that
 * set_replication stored.
 */
#include "internal/dbquery.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "brivane/libbvl.h"
#include "internal/trace.h"

namespace bv {

namespace {

// Null until set_replication installs a receiver; until then replicate() does nothing.
Replicator g_replicator = nullptr;

bool ends_with_paren(const char *s) {
    std::size_t n = std::strlen(s);
    return n > 0 && s[n - 1] == ')';
}

// "load_settings" traces as "load_settings(): Query: ...", while "get_server_by_ip(addl_ips)" is
// shown as it is.
void trace_statement(const char *op, const char *text) {
    if (ends_with_paren(op))
        trace("%s: Query: %s\n", op, text);
    else
        trace("%s(): Query: %s\n", op, text);
}

}  // namespace

const char *prefix() { return my_config.db_prefix; }

// ---- Db ----

Db::Db(int ret) {
    // connect_database returns 0 only on success and with ret 0 ends the process on failure, so
    // open_ can be false here only when ret is nonzero.
    open_ = connect_database(&mysql_, ret) == 0;
}

void Db::close() {
    if (open_) {
        mysql_close(&mysql_);
        open_ = false;
    }
}

void Db::exit_failed() {
    close();
    cleanup_n_exit(1, nullptr);
}

Status Db::run(const Statement &st, Report report) {
    if (st.refused()) return Status::Refused;
    return run_text(st.op(), st.text(), st.length(), report);
}

Status Db::run_text(const char *op, const char *text, std::size_t len, Report report) {
    if (!open_) return Status::Refused;
    trace_statement(op, text);
    if (mysql_real_query(&mysql_, text, len) != 0) {
        if (report == Report::Catalogue)
            message(stderr, "Query failed (%s): Error %d: %s\n", text, static_cast<int>(mysql_errno(&mysql_)),
                    mysql_error(&mysql_));
        return Status::QueryFailed;
    }
    return Status::Ok;
}

Status Db::exec(const LongStatement &st, Report report) {
    if (st.refused()) return Status::Refused;
    Status s = run_text(st.op(), st.text(), st.length(), report);
    // The unread result goes into a Res that leaves scope at once, so the rows are dropped before
    // the connection is used again.
    if (s == Status::Ok && mysql_field_count(&mysql_) > 0) Res drop(mysql_use_result(&mysql_));
    return s;
}

Status Db::exec(const Statement &st, Report report) {
    Status s = run(st, report);
    // A statement that returned rows anyway: drop them so the connection
    // stays usable.
    if (s == Status::Ok && mysql_field_count(&mysql_) > 0) Res drop(mysql_use_result(&mysql_));
    return s;
}

Status Db::query(const Statement &st, Rows &rows, Report report, Fetch fetch) {
    // Clearing rows first means a failed call leaves it empty, never holding the result of an
    // earlier statement.
    rows.reset();
    Status s = run(st, report);
    if (s != Status::Ok) return s;
    rows.res_.reset(fetch == Fetch::Whole ? mysql_store_result(&mysql_) : mysql_use_result(&mysql_));
    rows.handle_ = &mysql_;
    if (!rows.res_) {
        if (report == Report::Catalogue)
            message(stderr, "Result failed (%s): Error %d: %s\n", st.text(), static_cast<int>(mysql_errno(&mysql_)),
                    mysql_error(&mysql_));
        return Status::ResultFailed;
    }
    return Status::Ok;
}

Status Db::ended(const Statement &st, const Rows &rows, Report report) {
    if (!rows.broken()) return Status::Ok;
    if (report == Report::Catalogue)
        message(stderr, "Result failed (%s): Error %d: %s\n", st.text(), static_cast<int>(mysql_errno(&mysql_)),
                mysql_error(&mysql_));
    return Status::ResultFailed;
}

// ---- Statement ----

Statement::Statement(Db &db, const char *op) : db_(db), op_(op) {}

void Statement::refuse(std::size_t wanted) {
    // Only the first refusal is reported; later ones only keep refused_ set, so one statement
    // gives at most one message.
    if (!refused_)
        std::fprintf(stderr, ends_with_paren(op_) ? "%s: Statement too long (%zu bytes), refused\n"
                                                  : "%s(): Statement too long (%zu bytes), refused\n",
                     op_, wanted);
    refused_ = true;
}

bool Statement::add(const char *fmt, ...) {
    if (refused_) return false;
    va_list ap;
    va_start(ap, fmt);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // vsnprintf writes no more than the remaining room and returns the full length it wanted. With
    // sizeof buf_ 10 and len_ 4, a 6-character piece returns 6 >= 6, so it is refused because its
    // terminator would not fit.
    int n = std::vsnprintf(buf_ + len_, sizeof buf_ - len_, fmt, ap);
#pragma GCC diagnostic pop
    va_end(ap);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf_ - len_) {
        std::size_t wanted = len_ + (n < 0 ? 0 : static_cast<std::size_t>(n));
        // vsnprintf may have written a cut piece; putting the terminator back at len_ restores the
        // text as it was before this add.
        buf_[len_] = '\0';
        refuse(wanted);
        return false;
    }
    len_ += static_cast<std::size_t>(n);
    return true;
}

bool Statement::escape(const char *text) {
    if (refused_) return false;
    if (!text) return true;
    if (!db_) {  // no connection to escape on: nothing may be sent anyway
        refused_ = true;
        return false;
    }
    const std::size_t n = std::strlen(text);
    const std::size_t room = sizeof buf_ - len_ - 1;  // bytes before the terminator
    // The escaped text is never shorter than the text.
    if (n > room) {
        refuse(len_ + n);
        return false;
    }
    // mysql_real_escape_string may write 2n + 1 bytes: in place where the
    // buffer has that room, otherwise into a work area of that size. The
    // statement is refused only when what it wrote does not fit (most texts
    // escape to far less than twice their length).
    std::string area;
    char *dst = buf_ + len_;
    // With 100 bytes left and a 60-byte text, up to 121 bytes may be written, so the escape goes
    // to area. If it yields 70 bytes, that fits the 99 bytes of room and is copied in.
    if (2 * n + 1 > sizeof buf_ - len_) {
        area.resize(2 * n + 1);
        dst = area.data();
    }
    const unsigned long w = mysql_real_escape_string(db_.handle(), dst, text, n);
    // The code treats (unsigned long)-1 as a failed escape; the length it reports then assumes the
    // worst case of 2n.
    const bool failed = w == static_cast<unsigned long>(-1);
    if (failed || w > room) {
        buf_[len_] = '\0';
        refuse(len_ + (failed ? 2 * n : w));
        return false;
    }
    if (dst != buf_ + len_) std::memcpy(buf_ + len_, dst, w);
    len_ += w;
    buf_[len_] = '\0';
    return true;
}

// ---- LongStatement ----

LongStatement::LongStatement(Db &db, const char *op, std::size_t expect) : db_(db), op_(op) {
    if (expect > 0) grow(expect);
}

void LongStatement::refuse(std::size_t wanted) {
    if (!refused_)
        std::fprintf(stderr, ends_with_paren(op_) ? "%s: Statement too long (%zu bytes), refused\n"
                                                  : "%s(): Statement too long (%zu bytes), refused\n",
                     op_, wanted);
    refused_ = true;
}

bool LongStatement::grow(std::size_t more) {
    if (refused_) return false;
    // The sum is checked against max_size before it is formed, so buf_.size() + more cannot
    // overflow size_t.
    if (more > buf_.max_size() - buf_.size()) {
        refuse(buf_.max_size());
        return false;
    }
    try {
        buf_.reserve(buf_.size() + more);
    } catch (...) {  // no memory for it: refused, never cut
        refuse(buf_.size() + more);
        return false;
    }
    return true;
}

bool LongStatement::add(const char *fmt, ...) {
    if (refused_) return false;
    va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The first vsnprintf, given no buffer, only measures the text. va_copy keeps a second
    // argument list because the first pass uses up ap.
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    bool ok = n >= 0 && grow(static_cast<std::size_t>(n) + 1);
    if (ok) {
        std::size_t at = buf_.size();
        // The buffer is first sized to include the terminator that vsnprintf writes, then shrunk
        // to drop it, since std::string keeps its own.
        buf_.resize(at + static_cast<std::size_t>(n) + 1);
        std::vsnprintf(buf_.data() + at, static_cast<std::size_t>(n) + 1, fmt, again);
        buf_.resize(at + static_cast<std::size_t>(n));
    }
#pragma GCC diagnostic pop
    va_end(again);
    va_end(ap);
    if (n < 0) refuse(buf_.size());
    return ok;
}

bool LongStatement::escape(const char *text, std::size_t n) {
    if (refused_) return false;
    if (!text || n == 0) return true;
    if (!db_) {  // no connection to escape on: nothing may be sent anyway
        refused_ = true;
        return false;
    }
    // mysql_real_escape_string writes at most 2n + 1 bytes.
    if (n > (buf_.max_size() - buf_.size() - 1) / 2) {
        refuse(buf_.max_size());
        return false;
    }
    if (!grow(2 * n + 1)) return false;
    std::size_t at = buf_.size();
    // The buffer is sized for the worst case and then trimmed to the w bytes written: the 3-byte
    // text a'b gets 7 bytes and ends at 4 (a\'b).
    buf_.resize(at + 2 * n + 1);
    unsigned long w = mysql_real_escape_string(db_.handle(), buf_.data() + at, text, n);
    if (w == static_cast<unsigned long>(-1)) {
        buf_.resize(at);
        refuse(at + 2 * n);
        return false;
    }
    buf_.resize(at + w);
    return true;
}

// ---- replication ----

// Links the cluster unit wherever this unit is linked (see the header).
extern const bool *const replication_anchor;
// Taking this address makes the unit refer to cluster_replication_installed, which is defined in
// the cluster unit.
const bool *const replication_anchor = &cluster_replication_installed;

void set_replication(Replicator fn) { g_replicator = fn; }

void replicate(const Statement &st) {
    // A refused statement was never run locally, so it is not replicated either.
    if (st.refused()) return;
    if (g_replicator) g_replicator(st.text());
}

}  // namespace bv
