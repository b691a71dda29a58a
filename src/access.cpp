// Access control: a user's access rights from the grants of the user's
// group and the user's own entries, and the compiled command guard rules of
// a command group.
#include <libintl.h>
#include <regex.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "brivane/config.h"
#include "brivane/defines.h"
#include "brivane/libbvl.h"
#include "brivane/libgeneral.h"
#include "internal/dbquery.h"
#include "internal/guard.h"
#include "internal/trace.h"

namespace {

// The functions of the acl_functions table that set a flag of the record.
struct AclFunction {
    // The function name as it appears in the acl_functions table, which is also the text the
    // queries below match against.
    const char *name;
    // A pointer to the acl member this name sets, so one table serves every flag without a
    // separate branch per name.
    char acl::*flag;
};
// The entries hold the twelve names listed in load_acl's queries; the name "view" sets
// view_serverdet and "ssh_tunnel" sets allow_ssh_tunnel.
constexpr AclFunction kAclFunctions[] = {
    {"bvsh", &acl::bvsh},
    {"scp", &acl::scp},
    {"sftp", &acl::sftp},
    {"mosh", &acl::mosh},
    {"view", &acl::view_serverdet},
    {"view_encrypted_fields", &acl::view_encrypted_fields},
    {"view_password", &acl::view_password},
    {"view_privatekey_passphrase", &acl::view_privatekey_passphrase},
    {"allow_mexec", &acl::allow_mexec},
    {"ssh_tunnel", &acl::allow_ssh_tunnel},
    {"supergroups", &acl::supergroups},
    {"view_ip", &acl::view_ip},
};

// The flag a function name sets, or null for any other name.
char *acl_flag(acl *a, const char *name) {
    // A NULL name column cannot match any entry, so the row is skipped.
    if (name == nullptr) return nullptr;
    for (const AclFunction &f : kAclFunctions)
        if (std::strcmp(name, f.name) == 0) return &(a->*f.flag);
    return nullptr;
}

void trace_acl(const char *level, const acl *a) {
    bv::trace("\nACL %s:\nbvsh = %c\nscp = %c\nsftp = %c\nmosh = %c\nview_serverdet = %c\n"
              "view_encrypted_fields = %c\nview_password = %c\nview_privatekey_passphrase = %c\n"
              "allow_mexec = %c\nssh_tunnel = %c\nsupergroups = %c\nview_ip = %c\n\n",
              level, a->bvsh, a->scp, a->sftp, a->mosh, a->view_serverdet, a->view_encrypted_fields,
              a->view_password, a->view_privatekey_passphrase, a->allow_mexec, a->allow_ssh_tunnel, a->supergroups,
              a->view_ip);
}

// Ends the process with the command guard's set-up error; stage 1 is a
// pattern that does not decode, 2 one that does not compile.
[[noreturn]] void guard_exit(bv::Db &db, bv::Rows &rows, int stage) {
    // snprintf cuts a longer translated message to fit the 80 bytes.
    char message[80];
    std::snprintf(message, sizeof message, "%s: %d", dgettext("brivane", "Error setting up command guard"), stage);
    // The result rows are released before their connection closes; cleanup_n_exit then ends the
    // process, so this function never returns.
    rows.reset();
    db.close();
    cleanup_n_exit(1, message);
}

}  // namespace

extern "C" {

// Builds the rights in two passes: the group's grants set flags to 'Y', then the user's own rows
// write their access character over them. A user entry therefore wins over the group. For example,
// a group granting scp with a user row of access 'N' leaves scp at 'N'. Flags named by neither
// query keep whatever value the caller left in the record.
void load_acl(struct acl *my_acl) {
    bv::trace("FUNCTION load_acl(*my_acl)\n");
    // With argument 0, an unreachable database ends the process instead of returning.
    bv::Db db(0);

    {
        bv::Statement st(db, "load_acl");
        st.add("SELECT `acl_functions`.`name` AS `name` FROM `%sacl_functions` AS `acl_functions` JOIN "
               "`%susergroup_func_acls` AS `usergroup_func_acls` ON `acl_functions`.`id` = "
               "`usergroup_func_acls`.`func_id` WHERE `acl_functions`.`module_id` IN ('1', '12') AND "
               "`acl_functions`.`name` IN ('bvsh', 'scp', 'sftp', 'mosh', 'view', "
               "'view_encrypted_fields','view_password', 'allow_mexec', 'view_privatekey_passphrase', "
               "'ssh_tunnel', 'supergroups', 'view_ip') AND `usergroup_func_acls`.`usergroup_id` = '%d'",
               bv::prefix(), bv::prefix(), my_user.group_id);
        bv::Rows rows;
        if (db.query(st, rows) != bv::Status::Ok) db.exit_failed();
        // Names outside kAclFunctions leave the record unchanged.
        while (MYSQL_ROW row = rows.next())
            if (char *flag = acl_flag(my_acl, row[0])) *flag = 'Y';
        if (db.ended(st, rows) != bv::Status::Ok) db.exit_failed();  // the rows broke off
    }
    trace_acl("usergroup", my_acl);

    {
        bv::Statement st(db, "load_acl");
        st.add("SELECT `acl_functions`.`name` AS `name`, `user_func_acls`.`access` AS `access` FROM "
               "`%sacl_functions` AS `acl_functions` JOIN `%suser_func_acls` AS `user_func_acls` ON "
               "`acl_functions`.`id` = `user_func_acls`.`func_id` WHERE `acl_functions`.`module_id` IN ('1', "
               "'12') AND `acl_functions`.`name` IN ('bvsh', 'scp', 'sftp', 'mosh', 'view', 'view', "
               "'view_encrypted_fields', 'view_password', 'allow_mexec', 'view_privatekey_passphrase', "
               "'ssh_tunnel', 'supergroups', 'view_ip') AND `user_func_acls`.`user_id` = '%d'",
               bv::prefix(), bv::prefix(), my_user.id);
        bv::Rows rows;
        if (db.query(st, rows) != bv::Status::Ok) db.exit_failed();
        while (MYSQL_ROW row = rows.next()) {
            char *flag = acl_flag(my_acl, row[0]);
            // A NULL access sets nothing: the flag keeps its value.
            if (flag && row[1]) *flag = row[1][0];
        }
        if (db.ended(st, rows) != bv::Status::Ok) db.exit_failed();
    }
    db.close();
    trace_acl("user", my_acl);
}

// Splits the command group's commands into two arrays. Hashed entries are copied into newly
// allocated strings in hashes. The others are compiled into preg. The function returns 0 when
// every non-empty row was taken and 1 when any row was skipped. With cmd_guard 2, a pattern that
// fails ends the process instead. The caller releases the arrays with free_regex(*rule_count,
// preg) and free_hashes(*hash_count, hashes).
int load_cmd_guard_rules(int commandgroup_id, const SETTINGS *settings, regex_t *preg, int *rule_count,
                         char **hashes, int *hash_count) {
    bv::trace("FUNCTION load_cmd_guard_rules(commandgroup_id, *settings, *preg, *error): %d\n", commandgroup_id);
    int result = 0;
    bv::Db db(0);
    bv::Statement st(db, "load_cmd_guard_rules");
    st.add("SELECT `commands`.`regex` AS `regex`, `commands`.`name` AS `command_name`, `commands`.`hashed` AS "
           "`hashed` FROM `%scommands` AS `commands` JOIN `%scommandgroup_commands` AS `commandgroup_commands` ON "
           "`commands`.`id`=`commandgroup_commands`.`command_id` WHERE "
           "`commandgroup_commands`.`commandgroup_id`='%d'",
           bv::prefix(), bv::prefix(), commandgroup_id);
    bv::Rows rows;
    if (db.query(st, rows) != bv::Status::Ok) db.exit_failed();

    *rule_count = 0;
    *hash_count = 0;
    // Strict mode turns a bad pattern into a fatal error; otherwise the row is skipped and
    // reported through the return value.
    bool strict = settings->cmd_guard == 2;
    bv::GuardPattern pattern;
    while (MYSQL_ROW row = rows.next()) {
        const char *stored = row[0];
        const char *name = bv::col(row[1]);
        // An empty or NULL regex is skipped silently: it does not set result to 1 and uses no
        // slot.
        if (stored == nullptr || stored[0] == '\0') {
            bv::trace("Empty regex input [%d]\n", *rule_count);
            continue;
        }
        // A NULL hashed counts as not hashed.
        if (row[2] != nullptr && row[2][0] == 'Y') {
            // The two arrays have separate limits of MAX_REGEX each. A full hash array skips only
            // hashed rows, and later regex rows still load.
            if (*hash_count >= MAX_REGEX) {
                bv::trace("Hash skipped, all %d entries taken (%s)\n", MAX_REGEX, name);
                result = 1;
                continue;
            }
            // Each hash gets PASSWD_HASH_LEN bytes; safe_strncpy keeps at most PASSWD_HASH_LEN - 1
            // characters of the stored text.
            char *hash = static_cast<char *>(std::malloc(PASSWD_HASH_LEN));
            if (hash == nullptr) {
                int err = errno;
                std::fprintf(stderr, "Cannot allocate memory for command guard hash (%d): (%d) %s\n", *hash_count,
                             err, std::strerror(err));
                rows.reset();
                db.close();
                cleanup_n_exit(1, dgettext("brivane", "Not enough memory"));
            }
            // Stored and counted at once, so free_hashes can release every allocated string even
            // if a later row ends the process.
            hashes[*hash_count] = hash;
            bv::trace("Allocated hash[%d]\n", *hash_count);
            safe_strncpy(hash, stored, PASSWD_HASH_LEN);
            ++*hash_count;
            continue;
        }
        if (*rule_count >= MAX_REGEX) {
            bv::trace("Regex skipped, all %d entries taken (%s)\n", MAX_REGEX, name);
            result = 1;
            continue;
        }
        char error[80] = "";
        // The pattern is compiled straight into the next free preg slot. A failure does not
        // advance rule_count, so the next row reuses that slot.
        bv::PatternStatus s = bv::set_up_pattern(stored, name, *rule_count, pattern, &preg[*rule_count], error,
                                                 sizeof error);
        if (bv::not_decoded(s)) {
            bv::message(stderr, "Regular expression decode error [%d]: %s (%s)\n", *rule_count, stored, name);
            if (strict) guard_exit(db, rows, 1);
            result = 1;
            continue;
        }
        if (s == bv::PatternStatus::NotCompiled) {
            bv::message(stderr, "Regular expression error: %s\n", error);
            if (strict) guard_exit(db, rows, 2);
            result = 1;
            continue;
        }
        // Counting only successes keeps preg[0] to preg[rule_count - 1] all compiled, which is
        // what free_regex expects.
        ++*rule_count;
    }
    // Rules that broke off are not the command group's rules: a guard
    // with rules missing would let their commands through.
    if (db.ended(st, rows) != bv::Status::Ok) db.exit_failed();
    // The result is 1 if any row was skipped, even though the other rules loaded.
    return result;
}

// count must be the rule_count reported by load_cmd_guard_rules; every slot below it holds a
// compiled pattern.
void free_regex(int count, regex_t *preg) {
    bv::trace("FUNCTION free_regex(count, *preg): %d\n", count);
    for (int i = 0; i < count; ++i) {
        bv::trace("Freeing regex [%d]\n", i);
        regfree(&preg[i]);
    }
}

// Frees the first count strings; the pointers are left as they are, so the array must not be freed
// again with the same count.
void free_hashes(int count, char **hashes) {
    bv::trace("FUNCTION free_hashes(count, **hashes): %d\n", count);
    for (int i = 0; i < count; ++i) {
        bv::trace("Freeing hash [%d]\n", i);
        std::free(hashes[i]);
    }
}

}  // extern "C"
