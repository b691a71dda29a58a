// The one way a library operation talks to the gateway database.
//
// Every database operation of the library has the same shape: open a
// connection of its own, build exactly one statement with the table prefix,
// trace it, run it, stream the rows, and close the connection on every path.
// This header holds that shape once, so that an operation's own code is only
// its statement, its row handling and its failure policy:
//
//     void load_things(THINGS *t) {
//         bv::trace("FUNCTION load_things(*t)\n");
//         bv::Db db(0);                               // 0: failure ends the process
//         bv::Statement st(db, "load_things");
//         st.add("SELECT `name`, `value` FROM `%sthings` WHERE `id`='%d'",
//                bv::prefix(), t->id);
//         bv::Rows rows;
//         if (db.query(st, rows) != bv::Status::Ok) db.exit_failed();
//         while (MYSQL_ROW row = rows.next()) { ... row[0], row[1] (may be null) ... }
//     }                                               // result freed, connection closed
//
// A changing statement with a caller string and replication:
//
//     bv::Db db(1);                                   // 1: failure returns
//     if (!db) return -1;
//     bv::Statement st(db, "suspend_user");
//     st.add("UPDATE `%susers` SET `status`='0', `suspend_reason`='", bv::prefix());
//     st.escape(msg);                                 // escaped on this connection
//     st.add("' WHERE `id`='%d'", id);
//     if (db.exec(st) != bv::Status::Ok) return -1;   // reported already
//     db.close();
//     bv::replicate(st);                              // same text to the cluster peer
//
// Rules the pieces keep:
//  - Db owns one MYSQL handle, connected by connect_database() with the
//    operation's failure mode. It is closed by its destructor, or earlier by
//    close(); nothing is pooled. exit_failed() closes it before the process
//    ends (exit() does not run destructors).
//  - Statement is a QUERY_LEN buffer. add() is printf-checked by the
//    compiler. A statement that would not fit is never cut: the first
//    add() or escape() that does not fit marks it refused, reports
//    "<op>(): Statement too long (%zu bytes), refused\n" once, and every later
//    append is ignored. Running a refused statement (or any statement on a
//    Db whose connection failed or was closed) sends nothing to the server
//    and gives Status::Refused, which callers handle exactly like a failed
//    statement (their own failure policy).
//  - escape() escapes a caller's text with mysql_real_escape_string on the
//    statement's own connection (so the connection's character set is the
//    one that counts) and appends it.
//  - query()/exec() trace "<op>(): Query: %s\n" before running. On failure
//    they report, by default, the catalogue messages
//    "Query failed (%s): Error %d: %s\n" / "Result failed (%s): Error %d: %s\n"
//    (statement, error number, error text) on standard error. With
//    Report::Caller they stay silent and the caller writes its own lines,
//    using errnum()/error() (load_settings and load_ldapsettings have their
//    own untranslated wording).
//  - query() takes the rows in streaming mode (mysql_use_result): read them
//    with Rows::next() until it returns null, then ask Db::ended() whether
//    they all came: rows that broke off (the connection lost, the server
//    failing while it sends them) end like rows that could not be taken,
//    never as a shorter result. An operation that must count
//    the rows first asks for Fetch::Whole (mysql_store_result) and reads
//    Rows::count(). A column that is NULL in the
//    database is a null pointer; col() turns it into "" where a null reads
//    as the empty text.
//  - Nothing here ends the process except Db(0) on a failed connection (as
//    connect_database decides) and exit_failed().
#pragma once

#include <mysql.h>

#include <cstddef>
#include <string>

#include "brivane/defines.h"
#include "internal/owners.h"

namespace bv {

// The configured table prefix (my_config.db_prefix).
const char *prefix();

// A database NULL read as the empty text.
inline const char *col(const char *v) { return v ? v : ""; }

enum class Status {
    Ok,            // ran; for query() the rows are ready
    Refused,       // the statement did not fit its buffer; nothing was sent
    QueryFailed,   // mysql_query failed
    ResultFailed,  // the rows could not be taken (mysql_use_result)
};

// How query() takes the rows.
enum class Fetch {
    Stream,  // one by one from the server (mysql_use_result), the rule
    Whole,   // all at once (mysql_store_result), so that they can be counted
};

// Who reports a failed statement.
enum class Report {
    Catalogue,  // the helper writes the catalogue message
    Caller,     // the caller writes its own lines (errnum()/error())
};

// Rows of a statement, read one by one from the server.
class Rows {
public:
    Rows() = default;
    Rows(const Rows &) = delete;
    Rows &operator=(const Rows &) = delete;
    // The next row, or null after the last one (or on a read error).
    MYSQL_ROW next() { return res_ ? mysql_fetch_row(res_.get()) : nullptr; }
    unsigned int fields() const { return res_ ? mysql_num_fields(res_.get()) : 0; }
    // The number of rows of a result taken with Fetch::Whole.
    my_ulonglong count() const { return res_ ? mysql_num_rows(res_.get()) : 0; }
    // After next() returned null: true when the rows broke off rather than
    // ended (the client library holds an error for the connection).
    bool broken() const { return res_ && handle_ && mysql_errno(handle_) != 0; }
    // Releases the result now (also done by the destructor).
    void reset() { res_.reset(); }
    explicit operator bool() const { return static_cast<bool>(res_); }

private:
    friend class Db;
    Res res_;
    MYSQL *handle_ = nullptr;
};

class Statement;
class LongStatement;

// One connection of one operation.
class Db {
public:
    // Connects with connect_database(handle, ret): with ret 0 a failure ends
    // the process; otherwise the object is false after a failure.
    explicit Db(int ret);
    ~Db() { close(); }
    Db(const Db &) = delete;
    Db &operator=(const Db &) = delete;

    explicit operator bool() const { return open_; }
    MYSQL *handle() { return &mysql_; }

    // Traces and runs a statement that returns no rows.
    Status exec(const Statement &st, Report report = Report::Catalogue);
    // Traces and runs a statement and takes its rows (streaming unless
    // fetch says otherwise).
    Status query(const Statement &st, Rows &rows, Report report = Report::Catalogue, Fetch fetch = Fetch::Stream);
    // After the rows of st stopped coming (Rows::next() returned null): Ok
    // when they all came; ResultFailed when they broke off, reported by
    // default with "Result failed (%s): Error %d: %s\n" like a result that
    // could not be taken (Report::Caller: the caller reports it). The
    // operation then fails as it does for a result that could not be taken.
    Status ended(const Statement &st, const Rows &rows, Report report = Report::Catalogue);
    // Traces and runs a statement of a size of its own (LongStatement).
    Status exec(const LongStatement &st, Report report = Report::Catalogue);

    unsigned int errnum() { return open_ ? mysql_errno(&mysql_) : 0; }
    const char *error() { return open_ ? mysql_error(&mysql_) : ""; }
    my_ulonglong insert_id() { return open_ ? mysql_insert_id(&mysql_) : 0; }

    // Closes the connection now; later calls do nothing.
    void close();
    // Closes the connection and ends the process with cleanup_n_exit(1, null):
    // the policy of operations that cannot go on after a failed statement.
    [[noreturn]] void exit_failed();

private:
    Status run(const Statement &st, Report report);
    Status run_text(const char *op, const char *text, std::size_t len, Report report);

    MYSQL mysql_{};
    bool open_ = false;
};

// One statement in a bounded buffer of QUERY_LEN bytes.
class Statement {
public:
    // op is the operation's name as the trace shows it ("load_settings");
    // a name that already ends in ")" ("get_server_by_ip(addl_ips)") is
    // used as it is.
    Statement(Db &db, const char *op);
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    // Appends formatted text; false (and refused) when it does not fit.
    bool add(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    // Appends text escaped on the statement's connection; false (and
    // refused) when the escaped text does not fit. A null text appends
    // nothing.
    bool escape(const char *text);

    const char *text() const { return buf_; }
    std::size_t length() const { return len_; }
    bool refused() const { return refused_; }
    const char *op() const { return op_; }

private:
    void refuse(std::size_t wanted);

    Db &db_;
    const char *op_;
    std::size_t len_ = 0;
    bool refused_ = false;
    char buf_[QUERY_LEN] = {};
};

// A statement whose buffer is sized from what goes into it: for a text that
// is handed over whole and may be longer than any fixed buffer (the cluster
// replication queue stores a caller's complete statement, escaped, whatever
// its length). Nothing is ever cut or refused for its length; only a failed
// allocation refuses it (reported like a statement that does not fit).
// Otherwise it is used like Statement and run with Db::exec().
class LongStatement {
public:
    // expect: the length it is likely to reach (the buffer grows beyond it
    // when needed).
    LongStatement(Db &db, const char *op, std::size_t expect = 0);
    LongStatement(const LongStatement &) = delete;
    LongStatement &operator=(const LongStatement &) = delete;

    bool add(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    // Appends n bytes of text escaped on the statement's connection (room
    // for the worst case, every byte escaped, is made first).
    bool escape(const char *text, std::size_t n);

    const char *text() const { return buf_.c_str(); }
    std::size_t length() const { return buf_.size(); }
    bool refused() const { return refused_; }
    const char *op() const { return op_; }

private:
    bool grow(std::size_t more);
    void refuse(std::size_t wanted);

    Db &db_;
    const char *op_;
    bool refused_ = false;
    std::string buf_;
};

// Hands a changing statement that ran successfully on the local database to
// cluster replication, after the operation has closed its own connection.
// The cluster replication unit installs the receiver with
// set_replication(); until one is installed the statement stays local.
using Replicator = void (*)(const char *statement);
void set_replication(Replicator fn);
void replicate(const Statement &st);

// Set by the cluster unit's initializer, which installs its receiver. The
// statement helper refers to it, so that a program linking the library's
// objects from the static archive (the commands, the tests) links the
// cluster unit, and with it its initializer, wherever it links the helper.
extern const bool cluster_replication_installed;

}  // namespace bv
