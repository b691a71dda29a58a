// Command guard rules from real command tables: patterns stored as Base64
// written by the base64 tool, compiled and then tried on sample commands
// with regexec; hashes copied as stored; strict set-up failures end the
// process (run in child processes).
#include <gtest/gtest.h>
#include <regex.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "brivane/base64.h"
#include "brivane/config.h"
#include "brivane/libbvl.h"
#include "internal/guard.h"
#include "support/db.h"
#include "support/process.h"

namespace {

using bvtest::capture_stderr;

constexpr int kGroup = 5;

// The Base64 text of bytes as the base64 tool writes it, on one line.
std::string b64(const std::string &bytes) {
    // The bytes go through a file rather than a command line so that any byte reaches the tool,
    // including the zero byte of the ZeroByteInside case; -w0 keeps the encoding on one line with
    // no wrapping.
    bvtest::TempDir d;
    bvtest::write_file(d.file("p"), bytes);
    return bvtest::sh("base64 -w0 " + d.file("p"));
}

// No match positions are asked for, so the result is only pass or fail: regexec returns 0 on a
// match, and both REG_NOMATCH and any error count as no match.
bool matches(const regex_t &re, const std::string &command) { return regexec(&re, command.c_str(), 0, nullptr, 0) == 0; }

// The regerror text of a pattern that does not compile, as the C library
// gives it.
std::string regerror_of(const std::string &pattern) {
    // Compiled with extended syntax and no subexpressions; the EXPECT_NE makes sure each pattern
    // in the bad-rule table really fails to compile, so its regerror text exists.
    regex_t re;
    int rc = regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB);
    EXPECT_NE(rc, 0) << pattern;
    // regerror cuts its text to fit this 80-byte buffer, so the expected message in the bad-rule
    // tests is compared in that cut form.
    char buf[80];
    regerror(rc, &re, buf, sizeof buf);
    return buf;
}

// A stored command: its regex column, its name and its hashed flag (an
// empty optional stores NULL).
struct Command {
    // Each optional maps to one column; nullopt is written as SQL NULL by quoted(), while a name
    // of "" stays an empty string.
    std::optional<std::string> regex;
    std::optional<std::string> name = "cmd";
    std::optional<std::string> hashed = "N";
};

// A pattern rule stored as the gateway stores it.
Command rule(const std::string &pattern, const std::string &name = "rule") { return {b64(pattern), name, "N"}; }
// A hash row is stored as the raw text with hashed 'Y'; the row-order test shows the loader copies
// it as stored, even when it looks like Base64.
Command hash(const std::string &text, const std::string &name = "hash") { return {text, name, "Y"}; }

// Loads rules through the library into the fixture's arrays and counts, and frees whatever a test
// leaves loaded when it ends.
class CmdGuard : public ::testing::Test {
protected:
    // Tables carry the cg_ prefix; the traced SELECT in the empty-group test shows the loader's
    // query naming cg_commands and cg_commandgroup_commands.
    bvtest::TestDb db_{"cg_"};
    // Value-initialised, so cmd_guard starts at 0, one of the lenient modes the bad-rule test
    // walks through.
    SETTINGS settings_{};
    // Exactly MAX_REGEX entries on the heap, so that a write past either
    // array is caught by the address sanitizer.
    std::unique_ptr<regex_t[]> preg_{new regex_t[MAX_REGEX]};
    std::unique_ptr<char *[]> hashes_{new char *[MAX_REGEX]};
    // -1 until a load writes them, so a load that never sets a count is visible; TearDown frees
    // only when a count is positive.
    int rules_ = -1;
    int hash_count_ = -1;
    int result_ = -1;

    // The loader connects through the global my_config, so it must point at this test database
    // before any load.
    void SetUp() override { db_.fill_config(my_config); }
    void TearDown() override {
        // Tests that free their own entries set the counts back to 0 so that nothing is freed
        // twice here.
        if (rules_ > 0) free_regex(rules_, preg_.get());
        if (hash_count_ > 0) free_hashes(hash_count_, hashes_.get());
    }

    // Turns a value into an SQL literal, putting a backslash before each quote and backslash; for
    // example O'x becomes 'O\'x', and nullopt becomes the bare word NULL.
    static std::string quoted(const std::optional<std::string> &v) {
        if (!v) return "NULL";
        std::string q = "'";
        for (char c : *v) {
            if (c == '\'' || c == '\\') q += '\\';
            q += c;
        }
        return q + "'";
    }

    // Stores the commands, in this order, as members of a group.
    void store(const std::vector<Command> &commands, int group = kGroup) {
        // With no rows, both INSERTs would end in "VALUES " and be invalid SQL, so an empty list
        // stores nothing.
        if (commands.empty()) return;
        // New ids continue after the largest one already in the table, so several stores in one
        // test never collide; on an empty table COALESCE makes the first id 1.
        int first = std::stoi(db_.value("SELECT COALESCE(MAX(`id`), 0) + 1 FROM `cg_commands`").value());
        std::string cmds = "INSERT INTO `cg_commands` (`id`, `name`, `regex`, `hashed`) VALUES ";
        std::string members = "INSERT INTO `cg_commandgroup_commands` (`commandgroup_id`, `command_id`) VALUES ";
        for (std::size_t i = 0; i < commands.size(); ++i) {
            // Ids are consecutive in vector order, so the rows have the same order as the list
            // they came from.
            std::string id = std::to_string(first + static_cast<int>(i));
            const Command &c = commands[i];
            cmds += (i ? ", (" : "(") + id + ", " + quoted(c.name) + ", " + quoted(c.regex) + ", " + quoted(c.hashed) +
                    ")";
            members += (i ? ", (" : "(") + std::to_string(group) + ", " + id + ")";
        }
        // The commands go in first, then the group memberships that refer to their ids.
        db_.sql(cmds);
        db_.sql(members);
    }

    std::string load(int group = kGroup) {
        // Catches everything the loader traces to stderr during the call and returns it; the
        // return code and both counts are left in the fixture.
        return capture_stderr(
            [&] { result_ = load_cmd_guard_rules(group, &settings_, preg_.get(), &rules_, hashes_.get(), &hash_count_); });
    }

    // load_cmd_guard_rules in a child process.
    bvtest::Result load_in_child() {
        // The counts here are locals, so the fixture's counts stay at -1 and TearDown frees
        // nothing in the parent after a child run.
        return bvtest::run_child([&] {
            int r = 0, h = 0;
            int rc = load_cmd_guard_rules(kGroup, &settings_, preg_.get(), &r, hashes_.get(), &h);
            // Reached only if the loader returns. Tests check that "returned" is missing to show
            // the process ended inside the loader.
            std::printf("returned %d\n", rc);
        });
    }
};

TEST_F(CmdGuard, EmptyGroupLoadsNothing) {
    // The rule goes to group 6, so loading group 5 finds no rows and both counts come back 0.
    store({rule("^ls$")}, kGroup + 1);  // another group's rule
    std::string err = load();
    EXPECT_EQ(result_, 0);
    EXPECT_EQ(rules_, 0);
    EXPECT_EQ(hash_count_, 0);
    // The group id shows up twice in the trace: as a plain number in the function header and as
    // the quoted '5' in the WHERE clause.
    EXPECT_TRUE(bvtest::in_order(
        err, {"FUNCTION load_cmd_guard_rules(commandgroup_id, *settings, *preg, *error): 5",
              "load_cmd_guard_rules(): Query: SELECT `commands`.`regex` AS `regex`, `commands`.`name` AS "
              "`command_name`, `commands`.`hashed` AS `hashed` FROM `cg_commands` AS `commands` JOIN "
              "`cg_commandgroup_commands` AS `commandgroup_commands` ON "
              "`commands`.`id`=`commandgroup_commands`.`command_id` WHERE "
              "`commandgroup_commands`.`commandgroup_id`='5'"}))
        << err;
}

TEST_F(CmdGuard, PatternsAndHashesAreCountedApartInRowOrder) {
    const std::string b64_like = b64("looks like a pattern");
    const std::string long_hash(200, 'h');
    const std::string hash128 = std::string(127, 'k') + "K";
    // Of the ten rows, four are patterns and four are hashes. The empty hashed row and the NULL
    // regex row are each reported as empty input and counted as neither; only an uppercase 'Y'
    // makes a hash, so NULL and 'y' rows load as patterns.
    store({
        rule("^rm -rf( |$)", "remove tree"),
        hash("5d41402abc4b2a76b9719d911017c592"),
        {std::string(""), "empty, hashed", "Y"},
        rule("^(shutdown|reboot|halt)\\b", "power"),
        {std::nullopt, "null regex", "N"},
        hash(b64_like),
        {b64("^sudo +su$"), "null hashed", std::nullopt},
        {b64("^passwd"), std::nullopt, "y"},  // only 'Y' marks a hash; NULL name
        hash(long_hash),
        hash(hash128),
    });
    std::string err = load();
    EXPECT_EQ(result_, 0);
    ASSERT_EQ(rules_, 4);
    ASSERT_EQ(hash_count_, 4);

    struct Sample {
        int entry;
        const char *command;
        bool match;
    } samples[] = {
        {0, "rm -rf /", true},     {0, "rm -rf", true},        {0, "rm -r /tmp", false},   {0, "echo rm -rf /", false},
        {1, "shutdown -h now", true}, {1, "reboot", true},     {1, "rebooting", false},    {1, "sudo halt", false},
        {2, "sudo  su", true},     {2, "sudo su -", false},    {3, "passwd root", true},   {3, "mypasswd", false},
    };
    for (const auto &s : samples) EXPECT_EQ(matches(preg_[s.entry], s.command), s.match) << s.entry << " " << s.command;

    EXPECT_STREQ(hashes_[0], "5d41402abc4b2a76b9719d911017c592");
    EXPECT_EQ(hashes_[1], b64_like);  // kept as stored, not decoded
    // A 200-character hash is kept only up to its first 128 characters, while the next row,
    // exactly 128 long, is kept whole.
    EXPECT_EQ(hashes_[2], long_hash.substr(0, 128));
    EXPECT_EQ(hashes_[3], hash128);

    // Pattern and hash messages alternate exactly in row order. Each empty row names the next free
    // pattern slot, and a NULL name prints as empty parentheses.
    EXPECT_TRUE(bvtest::in_order(err, {
                                          "regex [0]: " + b64("^rm -rf( |$)") + " -> ^rm -rf( |$) (remove tree)",
                                          "Allocated hash[0]",
                                          "Empty regex input [1]",
                                          "regex [1]: " + b64("^(shutdown|reboot|halt)\\b") +
                                              " -> ^(shutdown|reboot|halt)\\b (power)",
                                          "Empty regex input [2]",
                                          "Allocated hash[1]",
                                          "regex [2]: " + b64("^sudo +su$") + " -> ^sudo +su$ (null hashed)",
                                          "regex [3]: " + b64("^passwd") + " -> ^passwd ()",
                                          "Allocated hash[2]",
                                          "Allocated hash[3]",
                                      }))
        << err;
}

// A bad rule between good ones, in the lenient and the strict mode.
struct BadRule {
    // Used only to name the test instance, through PrintTo and the name generator at the end of
    // the instantiation.
    const char *name;
    std::string stored;      // the regex column
    bool decodes;            // false: "decode error" and exit 1; true: compile error and exit 2
    std::string pattern;     // the decoded pattern, for the regerror text
};
// Shows only the case name, so gtest does not print the long stored texts, some of them thousands
// of characters, in its parameter output.
void PrintTo(const BadRule &c, std::ostream *os) { *os << c.name; }

// Builds an anchored pattern of n bytes with no special characters after the ^; for example n=5
// gives "^bcde", since each letter is picked by its position modulo 8.
std::string bytes_of(std::size_t n) {
    std::string s = "^";
    while (s.size() < n) s += "abcdefgh"[s.size() % 8];
    return s.substr(0, n);
}

class CmdGuardBadRule : public CmdGuard, public ::testing::WithParamInterface<BadRule> {
protected:
    // The bad row is third, after two good rules. Its message index is therefore [2], and the
    // fourth rule must land in that same slot.
    void store_around_bad() {
        store({rule("^ls( |$)", "list"), rule("^cat ", "show"),
               {GetParam().stored, "the bad one", "N"},
               rule("^(vi|vim) ", "edit")});
    }
    std::string expected_message() const {
        const BadRule &c = GetParam();
        // A decode failure names the slot, the stored text and the command name. A compile failure
        // gives only the library's regerror text.
        if (!c.decodes) return "Regular expression decode error [2]: " + c.stored + " (the bad one)\n";
        return "Regular expression error: " + regerror_of(c.pattern) + "\n";
    }
};

TEST_P(CmdGuardBadRule, LenientLeavesItOutAndReusesItsEntry) {
    // The rows persist across iterations, so they are stored once; each mode must load the same
    // three good rules and return 1.
    for (int mode : {0, 1, 3}) {
        SCOPED_TRACE(mode);
        settings_.cmd_guard = mode;
        if (mode == 0) store_around_bad();
        std::string err = load();
        EXPECT_EQ(result_, 1);
        ASSERT_EQ(rules_, 3);
        EXPECT_EQ(hash_count_, 0);
        EXPECT_TRUE(matches(preg_[0], "ls -l"));
        EXPECT_TRUE(matches(preg_[1], "cat /etc/hosts"));
        EXPECT_TRUE(matches(preg_[2], "vim notes"));
        // preg_[2] must hold the vim rule and not the cat rule, so the slot left by the bad row is
        // reused by the next good one.
        EXPECT_FALSE(matches(preg_[2], "cat /etc/hosts"));
        EXPECT_NE(err.find(expected_message()), std::string::npos) << err;
        EXPECT_NE(err.find("regex [2]: " + b64("^(vi|vim) ")), std::string::npos) << err;
        // Freed in the loop because the next load writes the same slots; the count goes back to 0
        // so TearDown does not free again.
        free_regex(rules_, preg_.get());
        rules_ = 0;
    }
}

TEST_P(CmdGuardBadRule, StrictEndsTheProcess) {
    // Mode 2 is the one that ends the process on a bad rule, so the load runs in a child.
    settings_.cmd_guard = 2;
    store_around_bad();
    auto r = load_in_child();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out.find("returned"), std::string::npos) << r.out;
    // The exit code in the message follows BadRule.decodes: 1 for a text that does not decode, 2
    // for a pattern that does not compile.
    std::string exit_message = std::string("Error setting up command guard: ") + (GetParam().decodes ? "2" : "1");
    // On stdout the exit message stands on its own line, framed by CR LF on both sides.
    EXPECT_NE(r.out.find("\r\n" + exit_message + "\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(expected_message()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("FUNCTION cleanup_n_exit(status, message): 1, " + exit_message + "\n"), std::string::npos)
        << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CmdGuardBadRule,
    ::testing::Values(
        BadRule{"NotBase64", "bHM@-la", false, ""},
        BadRule{"LineBreakInside", b64("^whoami") + "\n" + b64("$"), false, ""},
        // decodes to 6000 bytes: more than the pattern buffer holds
        BadRule{"Decodes6000Bytes", b64(bytes_of(6000)), false, ""},
        BadRule{"Decodes4097Bytes", b64(bytes_of(4097)), false, ""},
        // a text of three characters decodes to no bytes at all
        BadRule{"DecodesToNothing", "bHM", false, ""},
        // regcomp would stop at the zero byte and compile "^ls"
        BadRule{"ZeroByteInside", b64(std::string("^ls\0|.*", 7)), false, ""},
        BadRule{"UnbalancedBracket", b64("^ls [a-"), true, "^ls [a-"},
        BadRule{"UnbalancedParenthesis", b64("^(ls|dir"), true, "^(ls|dir"},
        BadRule{"BadRepetition", b64("^ls{2,1}"), true, "^ls{2,1}"}),
    [](const auto &info) { return std::string(info.param.name); });

// Each n uses a group of its own number, so rows stored for an earlier n are not loaded again.
TEST_F(CmdGuard, PatternOfExactly4096BytesFitsItsBuffer) {
    // 4096 bytes are 1365 whole groups and one padded with "=="; 4094 and
    // 4095 bytes end with one "=" or none.
    for (std::size_t n : {4094u, 4095u, 4096u}) {
        std::string pattern = bytes_of(n - 1) + "$";
        std::string stored = b64(pattern);
        // For example n=4096 gives (4098/3)*4 = 1366*4 = 5464 characters; both 4094 and 4095 give
        // 5460.
        ASSERT_EQ(stored.size(), (n + 2) / 3 * 4);
        store({{stored, "long " + std::to_string(n), "N"}}, static_cast<int>(n));
        std::string err = load(static_cast<int>(n));
        EXPECT_EQ(result_, 0) << n;
        ASSERT_EQ(rules_, 1) << n << err.substr(0, 300);
        // The letters between ^ and $ match, and one letter fewer does not, so the final "$", the
        // last decoded byte, survived whole.
        EXPECT_TRUE(matches(preg_[0], pattern.substr(1, n - 2)));
        EXPECT_FALSE(matches(preg_[0], pattern.substr(1, n - 3)));
        free_regex(rules_, preg_.get());
        rules_ = 0;
    }
}

TEST_F(CmdGuard, RowsBeyondTheArraysAreSkipped) {
    // as many rules and hashes as the arrays hold, and two of each more
    for (int n : {MAX_REGEX, MAX_REGEX + 2}) {
        SCOPED_TRACE(n);
        std::vector<Command> commands;
        for (int i = 0; i < n; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "c%03d", i);
            // Rows alternate pattern then hash, so n of each are stored in 2n rows, with names
            // c000, c001 and so on.
            commands.push_back({b64(std::string("^") + name + "$"), name, "N"});
            commands.push_back(hash(std::string("hash-") + name));
        }
        store(commands, n);
        std::string err = load(n);
        // Overflowing rows make the loader return 1, while the loaded entries still fill both
        // arrays exactly.
        EXPECT_EQ(result_, n > MAX_REGEX ? 1 : 0);
        ASSERT_EQ(rules_, MAX_REGEX);
        ASSERT_EQ(hash_count_, MAX_REGEX);
        for (int i = 0; i < MAX_REGEX; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "c%03d", i);
            EXPECT_TRUE(matches(preg_[i], name)) << i;
            EXPECT_FALSE(matches(preg_[i], std::string(name) + "x")) << i;
            EXPECT_EQ(std::string(hashes_[i]), std::string("hash-") + name);
        }
        if (n > MAX_REGEX) {
            // Once full, each further row is reported as skipped with its name; hash rows show the
            // default name "hash".
            EXPECT_TRUE(bvtest::in_order(err, {"regex [127]: ", "Allocated hash[127]",
                                               "Regex skipped, all 128 entries taken (c128)",
                                               "Hash skipped, all 128 entries taken (hash)",
                                               "Regex skipped, all 128 entries taken (c129)",
                                               "Hash skipped, all 128 entries taken (hash)"}))
                << err.substr(err.size() > 2000 ? err.size() - 2000 : 0);
        } else {
            EXPECT_EQ(err.find("skipped"), std::string::npos);
        }
        // No slot past the last one is ever traced, as pattern or as hash.
        EXPECT_EQ(err.find("regex [128]"), std::string::npos);
        EXPECT_EQ(err.find("Allocated hash[128]"), std::string::npos);
        free_regex(rules_, preg_.get());
        free_hashes(hash_count_, hashes_.get());
        rules_ = hash_count_ = 0;
    }
}

TEST_F(CmdGuard, ReleaseTracesEachEntry) {
    store({rule("^a"), rule("^b"), hash("h1"), hash("h2")});
    load();
    ASSERT_EQ(rules_, 2);
    ASSERT_EQ(hash_count_, 2);
    std::string err = capture_stderr([&] {
        free_regex(rules_, preg_.get());
        free_hashes(hash_count_, hashes_.get());
    });
    rules_ = hash_count_ = 0;
    // Each release traces its header with the count, then one line per entry in index order.
    EXPECT_EQ(err,
              "FUNCTION free_regex(count, *preg): 2\nFreeing regex [0]\nFreeing regex [1]\n"
              "FUNCTION free_hashes(count, **hashes): 2\nFreeing hash [0]\nFreeing hash [1]\n");
    err = capture_stderr([&] {
        free_regex(0, preg_.get());
        free_hashes(0, hashes_.get());
    });
    // A count of 0 traces only the header and frees nothing.
    EXPECT_EQ(err, "FUNCTION free_regex(count, *preg): 0\nFUNCTION free_hashes(count, **hashes): 0\n");
}

TEST_F(CmdGuard, FailuresEndTheProcess) {
    // Without the membership table the JOIN fails, and the load ends the child with the general
    // message instead of returning.
    db_.sql("DROP TABLE `cg_commandgroup_commands`");
    auto r = load_in_child();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("returned"), std::string::npos);
    EXPECT_NE(r.out.find("An error occurred. Please contact administrator."), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Query failed (SELECT `commands`.`regex` AS `regex`"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Error 1146: Table '" + db_.name() + ".cg_commandgroup_commands' doesn't exist"),
              std::string::npos)
        << r.err;

    // my_config is global, so this change holds for the next child; the next test's SetUp fills it
    // again. The socket path names a file that does not exist, so the connection fails.
    std::snprintf(my_config.db_socket, sizeof my_config.db_socket, "%s/none.sock", bvtest::db_servers().dir.c_str());
    r = load_in_child();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("returned"), std::string::npos);
    EXPECT_NE(r.err.find("Failed to connect to database: Error: "), std::string::npos) << r.err;
}

// The decoding step on its own: a text that would not fit is refused
// before anything reaches the buffer.
TEST(GuardPattern, OversizedTextNeverReachesTheBuffer) {
    struct Case {
        std::string stored;
        bv::PatternStatus want;
    } cases[] = {
        {b64(bytes_of(6000)), bv::PatternStatus::TooLong},
        {b64(bytes_of(4097)), bv::PatternStatus::TooLong},
        // the decoder would write the groups before the bad one
        {b64(bytes_of(3000)) + "@@@@", bv::PatternStatus::NotBase64},
        {b64(bytes_of(6000)) + "@@@@", bv::PatternStatus::NotBase64},
    };
    // The buffer is on the heap, and it is filled with '#' before each case so that any byte the
    // decoder writes shows up.
    auto buf = std::make_unique<bv::GuardPattern>();
    for (const auto &c : cases) {
        std::memset(buf->text, '#', sizeof buf->text);
        EXPECT_EQ(bv::decode_pattern(c.stored.c_str(), *buf), c.want) << c.stored.size();
        // When a text is refused, only the first byte becomes the terminator and every other byte
        // keeps its '#'.
        EXPECT_EQ(buf->text[0], '\0');
        EXPECT_EQ(std::string(buf->text + 1, sizeof buf->text - 1), std::string(sizeof buf->text - 1, '#'));
    }
}

// The decoder's own rules hold for the counted length: padding in the
// middle, a skipped "+ " prefix, characters after the last whole group.
TEST(GuardPattern, CountedLengthIsTheDecodedLength) {
    // Each text is passed to the real decoder. decoded_length must give the same length, or -1
    // exactly when the decoder does not return B64_OK.
    const char *texts[] = {"QQ==QUI=QUJD", "+ QUJD", "+ QUJDRA", "QUJDx", "QQ=x", "QUJ", "QQ=", "=QUJ", "QU\nJ",
                           "+ ", "QUJD+ ab"};
    for (const char *t : texts) {
        unsigned char out[64];
        uint32_t n = 0;
        bool ok = base64_decode(t, static_cast<uint32_t>(std::strlen(t)), out, &n) == B64_OK;
        EXPECT_EQ(bv::decoded_length(t, static_cast<uint32_t>(std::strlen(t))), ok ? static_cast<long>(n) : -1L) << t;
    }
}

}  // namespace
