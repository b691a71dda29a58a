// A user's preferences of the login shell: name/value rows of the
// preferences table read over the built-in defaults.
#include <cstdlib>
#include <cstring>

#include "brivane/defines.h"
#include "brivane/libbvl.h"
#include "brivane/libgeneral.h"
#include "internal/dbquery.h"
#include "internal/trace.h"

namespace {

// An integer preference, reached through a pointer to its member, with its default.
struct IntKey {
    const char *name;
    int preferences::*field;
    int fallback;
};
// Values are read with atoi, so a value that is not a number stores 0.
constexpr IntKey kIntKeys[] = {
    {"mexec_history", &preferences::mexec_history, 100},
    {"default_group_id", &preferences::default_group_id, 0},
};

// Flags, the group type and the hot keys: the first character of the value.
struct CharKey {
    const char *name;
    char preferences::*field;
    char fallback;
};
// An empty value stores the terminator, since only its first character is kept: "Yes" gives 'Y'.
constexpr CharKey kCharKeys[] = {
    {"skip_group_menu", &preferences::skip_group_menu, 'N'},
    {"default_group_type", &preferences::default_group_type, 'G'},
    {"default_menu_mode", &preferences::default_menu_mode, 'N'},
    {"key_refresh", &preferences::key_refresh, '='},
    {"key_group_menu", &preferences::key_group_menu, '_'},
    {"key_help", &preferences::key_help, '+'},
    {"key_mexec_parallel", &preferences::key_mexec_parallel, '*'},
    {"key_mexec_interactive", &preferences::key_mexec_interactive, '/'},
    {"key_mcopy", &preferences::key_mcopy, '%'},
    {"key_rcopy", &preferences::key_rcopy, '^'},
    {"key_menu_mode", &preferences::key_menu_mode, ','},
    {"key_prev_menu", &preferences::key_prev_menu, '\\'},
    {"key_about", &preferences::key_about, '|'},
    {"key_exit", &preferences::key_exit, '!'},
    {"key_authkey", &preferences::key_authkey, '#'},
    {"key_domain", &preferences::key_domain, ']'},
    {"key_create_tunnel", &preferences::key_create_tunnel, '['},
    {"show_custom_fields_bvsh", &preferences::show_custom_fields_bvsh, 'N'},
};

// Texts: only a non-empty value replaces what the field holds.
struct TextKey {
    // An accessor stands in for a member pointer, since text members of different lengths have
    // different array types.
    const char *name;
    char *(*field)(preferences *);
    int size;
    const char *fallback;
};
// Naming the member once keeps the accessor and the copy size tied to the same field.
#define BV_TEXT(key, member, fallback) \
    {key, [](preferences *p) { return p->member; }, static_cast<int>(sizeof(preferences::member)), fallback}
const TextKey kTextKeys[] = {
    BV_TEXT("terminal_emulation", terminal_emulation, DEFAULT_TERMINALEMU),
    BV_TEXT("lang", lang, ""),
};
#undef BV_TEXT

// Sets every field in the three tables, so a key with no row keeps its default.
void write_defaults(preferences *p) {
    for (const IntKey &k : kIntKeys) p->*k.field = k.fallback;
    for (const CharKey &k : kCharKeys) p->*k.field = k.fallback;
    for (const TextKey &k : kTextKeys) safe_strncpy(k.field(p), k.fallback, k.size);
}

// A NULL value keeps the field: the default, or an earlier row's value.
void handle_row(preferences *p, const char *name, const char *value) {
    // Names match exactly and the first table entry with the name wins; a name in no table is
    // ignored.
    for (const IntKey &k : kIntKeys) {
        if (std::strcmp(name, k.name) == 0) {
            if (value) p->*k.field = std::atoi(value);
            return;
        }
    }
    for (const CharKey &k : kCharKeys) {
        if (std::strcmp(name, k.name) == 0) {
            if (value) p->*k.field = value[0];
            return;
        }
    }
    for (const TextKey &k : kTextKeys) {
        if (std::strcmp(name, k.name) == 0) {
            if (value && value[0]) safe_strncpy(k.field(p), value, k.size);
            return;
        }
    }
}

}  // namespace

// Writes the defaults, then applies the user's rows in result order, so a later row with the same
// name overwrites an earlier one. A failed query and rows that broke off both go to
// db.exit_failed.
extern "C" void load_preferences(struct preferences *my_preferences, int user_id) {
    bv::trace("FUNCTION load_preferences(*my_preferences, user_id): %d\n", user_id);
    write_defaults(my_preferences);

    bv::Db db(0);
    bv::Statement st(db, "load_preferences");
    st.add("SELECT `name`, `value` FROM `%spreferences` AS `preferences` WHERE user_id='%d'", bv::prefix(), user_id);
    bv::Rows rows;
    if (db.query(st, rows) != bv::Status::Ok) db.exit_failed();  // reported with the catalogue wording

    bv::trace("\nPreferences:\n");
    while (MYSQL_ROW row = rows.next()) {
        bv::trace("%s = %s\n", bv::show(row[0]), bv::show(row[1]));
        // A NULL name matches no key, and strcmp in handle_row needs a text.
        if (row[0] == nullptr) continue;
        handle_row(my_preferences, row[0], row[1]);
    }
    // Checked after the loop because a null row means either the end of the data or a break.
    if (db.ended(st, rows) != bv::Status::Ok) db.exit_failed();  // the rows broke off
    bv::trace("\n");
}
