// The user preference loader against a real preferences table.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "brivane/libbvl.h"
#include "support/db.h"
#include "support/process.h"

namespace {

using bvtest::capture_stderr;
using Value = std::optional<std::string>;

// The one-character fields with their keys and built-in defaults, written
// out here independently of the loader's own table.
struct CharField {
    const char *key;
    // A pointer to member lets one loop read or check any of these char fields through p.*field,
    // so the table alone decides which fields are covered.
    char preferences::*field;
    char fallback;
};
// Holds 18 entries, matched one for one by the 18 letters in the keys string of the key test; an
// entry added here needs a letter added there.
const CharField kChars[] = {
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

// A record full of another user's values, to see that every field is
// written.
preferences leftovers() {
    preferences p;
    // Every byte becomes 'z', including the text arrays, so any field the loader leaves untouched
    // shows up as 'z' instead of matching its default.
    std::memset(&p, 'z', sizeof p);
    // The integers get negative values so that they differ from both defaults, 100 and 0.
    p.mexec_history = -1;
    p.default_group_id = -2;
    // The arrays are terminated so that EXPECT_STREQ on an unwritten field stops inside the array.
    p.terminal_emulation[sizeof p.terminal_emulation - 1] = '\0';
    p.lang[sizeof p.lang - 1] = '\0';
    return p;
}

void expect_defaults(const preferences &p) {
    EXPECT_EQ(p.mexec_history, 100);
    EXPECT_EQ(p.default_group_id, 0);
    // Streaming the key makes a failure name the field that kept the wrong value.
    for (const CharField &c : kChars) EXPECT_EQ(p.*c.field, c.fallback) << c.key;
    EXPECT_STREQ(p.terminal_emulation, "vt102");
    EXPECT_STREQ(p.lang, "");
}

class Preferences : public ::testing::Test {
protected:
    // The "pf_" prefix is why the traced and failing queries name the table `pf_preferences`.
    bvtest::TestDb db_{"pf_"};
    preferences p_ = leftovers();

    // Writes the test database's settings into the global my_config; the unreachable-database test
    // shows load_preferences connects through it.
    void SetUp() override { db_.fill_config(my_config); }

    // Builds the value as an SQL literal: nullopt becomes NULL, and each quote or backslash is
    // doubled, so it's becomes 'it''s'. The name is pasted in unescaped, so names passed here must
    // not contain a quote.
    void pref(int user, const std::string &name, const Value &value) {
        std::string v = "NULL";
        if (value) {
            v = "'";
            for (char c : *value) {
                if (c == '\'' || c == '\\') v += c;
                v += c;
            }
            v += "'";
        }
        db_.sql("INSERT INTO `" + db_.table("preferences") + "` (`user_id`, `name`, `value`) VALUES (" +
                std::to_string(user) + ", '" + name + "', " + v + ")");
    }

    std::string load(int user) {
        // Returns everything load_preferences wrote to stderr, which is its trace.
        return capture_stderr([&] { load_preferences(&p_, user); });
    }
};

TEST_F(Preferences, UserWithoutRowsGetsTheDefaults) {
    // These rows belong to user 8 only, so loading user 42 must find none of them and fall back on
    // every default.
    pref(8, "key_exit", "x");
    pref(8, "lang", "de_DE");
    std::string err = load(42);
    expect_defaults(p_);
    EXPECT_NE(err.find("FUNCTION load_preferences(*my_preferences, user_id): 42\n"), std::string::npos) << err;
    EXPECT_NE(err.find("load_preferences(): Query: SELECT `name`, `value` FROM `pf_preferences` AS `preferences` "
                       "WHERE user_id='42'\n"),
              std::string::npos)
        << err;
    // The header followed straight by a blank line shows that no row lines were printed.
    EXPECT_NE(err.find("\nPreferences:\n\n"), std::string::npos) << err;
}

// Every key with a value that shows it reached its own field; the rows of
// another user and unknown names change nothing.
TEST_F(Preferences, EveryKeyReachesItsFieldAndOnlyThisUsersRowsAreRead) {
    const char *keys = "abcdefghijklmnopqr";  // one distinct character per field
    for (size_t i = 0; i < std::size(kChars); ++i) {
        // The "-rest" tail also checks that only the first character is kept, so field i must end
        // up holding keys[i].
        pref(7, kChars[i].key, std::string(1, keys[i]) + "-rest");
        pref(8, kChars[i].key, "X");
    }
    pref(7, "mexec_history", "250");
    pref(7, "default_group_id", "17");
    pref(7, "terminal_emulation", "xterm-256color");
    pref(7, "lang", "de_DE");
    pref(7, "no_such_preference", "1");
    pref(7, "KEY_EXIT", "Z");  // names are compared exactly
    for (const char *k : {"mexec_history", "default_group_id"}) pref(8, k, "999");
    pref(8, "terminal_emulation", "other-user-term");
    pref(8, "lang", "fr_FR");
    std::string err = load(7);
    // The "X" rows of user 8 must not overwrite the letters read for user 7.
    for (size_t i = 0; i < std::size(kChars); ++i) EXPECT_EQ(p_.*kChars[i].field, keys[i]) << kChars[i].key;
    EXPECT_EQ(p_.mexec_history, 250);
    EXPECT_EQ(p_.default_group_id, 17);
    EXPECT_STREQ(p_.terminal_emulation, "xterm-256color");
    EXPECT_STREQ(p_.lang, "de_DE");
    // one trace line per row, whatever its name
    EXPECT_NE(err.find("\nPreferences:\nskip_group_menu = a-rest\n"), std::string::npos) << err;
    // Unknown and wrongly cased names are still traced, and in the order they were inserted,
    // ending with the blank line after the last row.
    EXPECT_NE(err.find("\nno_such_preference = 1\nKEY_EXIT = Z\n\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("other-user-term"), std::string::npos) << err;
    // A trace line for any of user 8's rows would contain one of these texts.
    EXPECT_EQ(err.find(" = 999"), std::string::npos) << err;
}

// One parameterised scenario: name becomes the test's suffix, rows are inserted in order for user
// 3, and check inspects the loaded record.
struct Case {
    const char *name;
    std::vector<std::pair<std::string, Value>> rows;
    std::function<void(const preferences &)> check;
};
// Lets googletest print a Case by its name instead of dumping its bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class PreferenceCases : public Preferences, public ::testing::WithParamInterface<Case> {};

TEST_P(PreferenceCases, Rows) {
    // Rows go in in the listed order, which the cases with repeated keys depend on.
    for (const auto &[k, v] : GetParam().rows) pref(3, k, v);
    // The trace is discarded here; only the record is checked.
    load(3);
    GetParam().check(p_);
}

std::string chars(size_t n, char c) { return std::string(n, c); }

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, PreferenceCases,
    ::testing::Values(
        Case{"HotKeyTakesTheFirstCharacter", {{"key_exit", "q"}, {"key_about", "quit"}},
             [](const preferences &p) {
                 EXPECT_EQ(p.key_exit, 'q');
                 EXPECT_EQ(p.key_about, 'q');
             }},
        Case{"EmptyHotKeyIsNul", {{"key_help", ""}, {"skip_group_menu", ""}},
             [](const preferences &p) {
                 EXPECT_EQ(p.key_help, '\0');
                 EXPECT_EQ(p.skip_group_menu, '\0');
             }},
        Case{"EmptyTextsKeepTheirDefaults", {{"terminal_emulation", ""}, {"lang", ""}},
             [](const preferences &p) {
                 EXPECT_STREQ(p.terminal_emulation, "vt102");
                 EXPECT_STREQ(p.lang, "");
             }},
        Case{"TextsAtCapacity", {{"terminal_emulation", chars(19, 't')}, {"lang", chars(10, 'l')}},
             [](const preferences &p) {
                 EXPECT_EQ(std::string(p.terminal_emulation), chars(19, 't'));
                 EXPECT_EQ(std::string(p.lang), chars(10, 'l'));
             }},
        Case{"TextsOverCapacityAreCut", {{"terminal_emulation", chars(25, 'T')}, {"lang", chars(11, 'L')}},
             [](const preferences &p) {
                 EXPECT_EQ(std::string(p.terminal_emulation), chars(19, 'T'));
                 EXPECT_EQ(std::string(p.lang), chars(10, 'L'));
             }},
        Case{"IntegersAsAtoiReadsThem",
             {{"mexec_history", "50"}, {"default_group_id", "abc"}},
             [](const preferences &p) {
                 EXPECT_EQ(p.mexec_history, 50);
                 EXPECT_EQ(p.default_group_id, 0);
             }},
        Case{"IntegerWithBlanksSignAndTail", {{"mexec_history", "  -7x"}, {"default_group_id", "12 groups"}},
             [](const preferences &p) {
                 EXPECT_EQ(p.mexec_history, -7);
                 EXPECT_EQ(p.default_group_id, 12);
             }},
        Case{"NullValuesKeepTheDefaults",
             {{"mexec_history", std::nullopt}, {"default_group_id", std::nullopt}, {"key_exit", std::nullopt},
              {"default_group_type", std::nullopt}, {"terminal_emulation", std::nullopt}, {"lang", std::nullopt}},
             [](const preferences &p) { expect_defaults(p); }},
        Case{"NullAfterAValueKeepsTheValue",
             {{"key_exit", "e"}, {"key_exit", std::nullopt}, {"lang", "it_IT"}, {"lang", std::nullopt}},
             [](const preferences &p) {
                 EXPECT_EQ(p.key_exit, 'e');
                 EXPECT_STREQ(p.lang, "it_IT");
             }},
        Case{"LaterRowsWinAndEmptyTextKeepsTheEarlierOne",
             {{"mexec_history", "5"}, {"mexec_history", "6"}, {"key_exit", "a"}, {"key_exit", ""},
              {"terminal_emulation", "xterm"}, {"terminal_emulation", ""}, {"lang", "de_DE"}, {"lang", "en_GB"}},
             [](const preferences &p) {
                 EXPECT_EQ(p.mexec_history, 6);
                 EXPECT_EQ(p.key_exit, '\0');
                 EXPECT_STREQ(p.terminal_emulation, "xterm");
                 EXPECT_STREQ(p.lang, "en_GB");
             }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Preferences, NullValueShowsThePlaceholderInTheTrace) {
    pref(5, "key_exit", std::nullopt);
    pref(5, "lang", std::nullopt);
    std::string err = load(5);
    // A NULL value is traced as "(null)".
    EXPECT_NE(err.find("\nPreferences:\nkey_exit = (null)\nlang = (null)\n\n"), std::string::npos) << err;
}

TEST_F(Preferences, MissingTableEndsTheProcess) {
    // Removing the table makes the SELECT fail with MySQL error 1146.
    db_.sql("DROP TABLE `pf_preferences`");
    // The loader is expected to end the process, so it runs in a child; "returned" would show up
    // only if load_preferences came back.
    auto r = bvtest::run_child([&] {
        load_preferences(&p_, 9);
        std::printf("returned\n");
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("returned"), std::string::npos);
    EXPECT_NE(r.out.find("An error occurred. Please contact administrator."), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Query failed (SELECT `name`, `value` FROM `pf_preferences` AS `preferences` WHERE "
                         "user_id='9'): Error 1146: Table '" +
                         db_.name() + ".pf_preferences' doesn't exist\n"),
              std::string::npos)
        << r.err;
    // No "Preferences:" header means the process ended before any rows were traced.
    EXPECT_EQ(r.err.find("Preferences:"), std::string::npos) << r.err;
}

TEST_F(Preferences, UnreachableDatabaseEndsTheProcess) {
    // Points the connection at none.sock in the test servers' directory, where the test expects
    // the connection to fail. This changes the parent's my_config as well, but SetUp fills it
    // again for each test.
    std::snprintf(my_config.db_socket, sizeof my_config.db_socket, "%s/none.sock", bvtest::db_servers().dir.c_str());
    auto r = bvtest::run_child([&] {
        load_preferences(&p_, 9);
        std::printf("returned\n");
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("returned"), std::string::npos);
    EXPECT_NE(r.out.find("An error occurred. Please contact administrator."), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Failed to connect to database: Error: "), std::string::npos) << r.err;
}

}  // namespace
