// The database operations of the library as a busy gateway calls them: a
// populated gateway database, every operation in one table with the
// failure policy its description gives it, and a mixed run of them in one
// process that writes down what it did, so that a test can check each row
// and each replicated change afterwards.
//
// Rows of a run are told apart by a tag per call ("p<process>-<call>"):
// every value that a call writes carries it or is unique to it, so a test
// can tell which call wrote which row. Each process works on a user of its
// own (id process + 1).
//
// Replicated changes are seen where they are applied: a table `<p>applied`
// (`id`, `what`), filled by triggers on the users, authlogs and servers
// tables of every copy of the database, gets one key per applied change,
// in the order applied:
//   sct:<user>:<sct>         update_sct
//   login:<user>:<address>   update_last_login
//   gac:<user>:<sha1>        check_gac_reuse
//   suspend:<user>:<reason>  suspend_user
//   act:<user>               update_last_activity (no other column changed)
//   auth:<reason>            log_auth
//   fp:<server>:<print>      add_fingerprint
// queued_key() gives the key of a statement waiting in qlogs.
#pragma once

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "brivane/libbvl.h"
#include "support/db.h"

namespace bvtest {

// A statement with every {p} replaced by the table prefix.
std::string with_prefix(std::string s, const std::string &prefix);

// Writes the rows the operations read (settings, users 1..users, servers,
// addresses, groups, rights, an SSH user, preferences, a directory, a
// command guard rule), the `applied` table and its triggers, into db and
// into each of its copies on other servers (made with mirror_on first).
void populate(TestDb &db, const std::vector<Server> &copies, int users);

// The key of a replicated statement (as it waits in qlogs); empty when the
// statement is none of the replicated kinds.
std::string queued_key(const std::string &statement, const std::string &prefix);

// What one process is doing, passed to each operation.
struct Ctx {
    int p = 0;       // process number
    int j = 0;       // call number within the process
    int server = 1;  // the server it works with
    // the newest rows it created, for the updating operations (0: none yet)
    my_ulonglong gw = 0, sa = 0, sc = 0, sl = 0;
    std::FILE *log = nullptr;  // where the run is written down (see below)

    int user() const { return p + 1; }
    std::string tag() const;
    // Lines of the log, each flushed at once (so that a process that ends
    // inside an operation leaves all lines before it):
    //   B <call> <op> <at>              before the call
    //   E <call> <op> <at> <result>     after it returned
    // (at: the offset of standard error then, where it is a file, so that
    // each call's part of the trace can be cut out; -1 where it is not)
    //   R <key>                         a replicated change the call makes
    //   I <table> <id>                  an identifier the call returned
    //   X <table> <keycol> <key> <col> <value>   the row whose keycol is key
    //                                   has value in col (the last such line
    //                                   for a column counts)
    //   BAD <op> <what>                 a reader returned something wrong
    void line(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
};

// How an operation takes a failed connection or statement.
enum class Policy {
    Ends,     // the process ends (status 1, the general message)
    Returns,  // it returns (its failure result, where it has one)
};

struct Op {
    const char *name;
    bool replicated;  // hands its statement to update_remote
    bool writes;      // changes the database
    Policy connect;   // database unreachable or account refused
    Policy statement; // a statement fails
    const char *failed;  // its result text after a failure it returns from
    // A change of the schema that makes its (first) statement fail, and its
    // undoing.
    const char *break_sql;
    const char *mend_sql;
    // Where a later statement of the call only reports its failure and the
    // call goes on: after how many statements (0: none such), and the
    // result then (load_server_details' lookups, the additional addresses
    // of the server lookups).
    int strict_statements;
    const char *later_failed;
    // Runs it; the result as text ("-" for none). Checks what a reader
    // returns (a BAD line for a wrong result; its failure result is left to
    // the caller to judge) and writes down R, I, C and X lines.
    std::string (*call)(Ctx &);
};

// Every database operation of the library (update_remote and the
// connection itself come in through the others).
const std::vector<Op> &operations();
const Op &operation(const std::string &name);

// Makes the process's user my_user (id ctx.user(), user group 1), as the
// gateway's programs do before the calls that read it.
void become(const Ctx &ctx);

// Runs count calls of a mix of the operations drawn for process ctx.p (the
// same mix for the same process), writing to ctx.log; suspend_user comes
// last when last_suspends is set. Returns the number of calls.
int run_mix(Ctx &ctx, int count, bool last_suspends);

// What a process wrote down, read back from its log.
struct Trail {
    std::vector<std::string> replicated;  // R keys in call order
    std::map<std::string, std::vector<unsigned long long>> ids;  // I, by table
    // X: (table, keycol, key) -> column -> value
    std::map<std::vector<std::string>, std::map<std::string, std::string>> rows;
    std::vector<std::string> bad;
    std::map<std::string, int> calls;  // E lines by operation
    struct Call {
        int j = 0;
        std::string op, result;  // result: empty for a call that never returned
        long from = -1, to = -1;  // its part of standard error
        bool returned = false;
    };
    std::vector<Call> sequence;  // every call begun, in order
    std::string open_op;  // the operation of a B line without its E line
};
Trail read_trail(const std::string &path);

// The keys of the applied table of a copy, in the order applied.
std::vector<std::string> applied(const TestDb &db, const Server &copy);

// Connections the server has now (the asking one included).
int connections(const Server &s);
// The connections the server lists, one line each (for a failure report).
std::string connection_list(const Server &s);

}  // namespace bvtest
