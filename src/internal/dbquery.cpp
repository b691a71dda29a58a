#include "internal/dbquery.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "brivane/libbvl.h"
#include "internal/trace.h"

namespace bv {

namespace {

Replicator g_replicator = nullptr;

bool ends_with_paren(const char *s) {
    std::size_t n = std::strlen(s);
    return n > 0 && s[n - 1] == ')';
}

void trace_statement(const Statement &st) {
    if (ends_with_paren(st.op()))
        trace("%s: Query: %s\n", st.op(), st.text());
    else
        trace("%s(): Query: %s\n", st.op(), st.text());
}

}  // namespace

const char *prefix() { return my_config.db_prefix; }

// ---- Db ----

Db::Db(int ret) {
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
    if (st.refused() || !open_) return Status::Refused;
    trace_statement(st);
    if (mysql_real_query(&mysql_, st.text(), st.length()) != 0) {
        if (report == Report::Catalogue)
            message(stderr, "Query failed (%s): Error %d: %s\n", st.text(), static_cast<int>(mysql_errno(&mysql_)),
                    mysql_error(&mysql_));
        return Status::QueryFailed;
    }
    return Status::Ok;
}

Status Db::exec(const Statement &st, Report report) {
    Status s = run(st, report);
    // A statement that returned rows anyway: drop them so the connection
    // stays usable.
    if (s == Status::Ok && mysql_field_count(&mysql_) > 0) Res drop(mysql_use_result(&mysql_));
    return s;
}

Status Db::query(const Statement &st, Rows &rows, Report report, Fetch fetch) {
    rows.reset();
    Status s = run(st, report);
    if (s != Status::Ok) return s;
    rows.res_.reset(fetch == Fetch::Whole ? mysql_store_result(&mysql_) : mysql_use_result(&mysql_));
    if (!rows.res_) {
        if (report == Report::Catalogue)
            message(stderr, "Result failed (%s): Error %d: %s\n", st.text(), static_cast<int>(mysql_errno(&mysql_)),
                    mysql_error(&mysql_));
        return Status::ResultFailed;
    }
    return Status::Ok;
}

// ---- Statement ----

Statement::Statement(Db &db, const char *op) : db_(db), op_(op) {}

void Statement::refuse(std::size_t wanted) {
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
    int n = std::vsnprintf(buf_ + len_, sizeof buf_ - len_, fmt, ap);
#pragma GCC diagnostic pop
    va_end(ap);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf_ - len_) {
        std::size_t wanted = len_ + (n < 0 ? 0 : static_cast<std::size_t>(n));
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
    std::size_t n = std::strlen(text);
    // mysql_real_escape_string needs room for 2n + 1 bytes.
    if (n > (sizeof buf_ - len_ - 1) / 2) {
        refuse(len_ + 2 * n);
        return false;
    }
    unsigned long w = mysql_real_escape_string(db_.handle(), buf_ + len_, text, n);
    if (w == static_cast<unsigned long>(-1)) {
        buf_[len_] = '\0';
        refuse(len_ + 2 * n);
        return false;
    }
    len_ += w;
    buf_[len_] = '\0';
    return true;
}

// ---- replication ----

void set_replication(Replicator fn) { g_replicator = fn; }

void replicate(const Statement &st) {
    if (st.refused()) return;
    if (g_replicator) g_replicator(st.text());
}

}  // namespace bv
