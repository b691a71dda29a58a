/*
 * Runs the library's exit paths in child processes and checks their exit status, standard output
 * and trace lines: cleanup_n_exit with and without a message, handleCipherContextErrors with an
 * empty error queue, and init_lang with a message catalogue and locale built on the spot. Every
 * expected standard output ends with kTitleReset, and the language test compares the same exit
 * with and without init_lang.
 */
#include <gtest/gtest.h>

#include <string>

#include "brivane/bvlang.h"
#include "brivane/libbvl.h"
#include "support/process.h"

namespace {

// The sequence every exit path writes last to standard output, even when it prints no message.
const std::string kTitleReset = "\x1b]0;\x07";

// cleanup_n_exit exits with the status it is given. With no message it prints the general error
// only for status 1, so statuses 0 and 2 print nothing but kTitleReset. A given message is printed
// between CRLF pairs whatever the status.
TEST(CleanupNExit, MessagesAndStatus) {
    struct Case {
        int status;
        const char *message;
        std::string out;
    } cases[] = {
        {1, nullptr, "\r\nAn error occurred. Please contact administrator.\r\n" + kTitleReset},
        {0, nullptr, kTitleReset},
        {2, nullptr, kTitleReset},
        {1, "Custom text", "\r\nCustom text\r\n" + kTitleReset},
        {3, "Other", "\r\nOther\r\n" + kTitleReset},
    };
    for (const auto &c : cases) {
        // Each case runs in its own child because cleanup_n_exit ends the process; the child's
        // exit status is what gets compared.
        auto r = bvtest::run_child([&] { cleanup_n_exit(c.status, c.message); });
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_NE(r.err.find("FUNCTION cleanup_n_exit(status, message): " + std::to_string(c.status)), std::string::npos);
        // cleanup_n_exit must also pass through cleanup, whose entry trace is shown.
        EXPECT_NE(r.err.find("FUNCTION cleanup(status, message): "), std::string::npos);
    }
}

TEST(HandleCipherContextErrors, EmptyQueue) {
    // No cipher call has failed here, so the error queue is empty and only the fixed message can
    // appear.
    auto r = bvtest::run_child([] { handleCipherContextErrors(); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\r\nCipher context error\r\n" + kTitleReset);
    // only the trace lines of the exit: no error queue lines
    EXPECT_EQ(r.err.find("error:"), std::string::npos) << r.err;
}

TEST(InitLang, TranslatesThroughACompiledCatalogue) {
    // A .po file is compiled to a .mo catalogue with msgfmt, and a de_DE.UTF-8 locale is built
    // with localedef in a private directory that LOCPATH points to.
    bvtest::TempDir d;
    bvtest::write_file(d.file("de.po"),
                       "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
                       "msgid \"An error occurred. Please contact administrator.\"\n"
                       "msgstr \"Ein Fehler ist aufgetreten.\"\n");
    // localedef's errors are discarded and its status is dropped by the semicolon, so the final
    // test -d alone gives the shell command its exit status.
    bvtest::sh("mkdir -p " + d.file("lang/de_DE/LC_MESSAGES") + " " + d.file("loc") + " && msgfmt -o " +
               d.file("lang/de_DE/LC_MESSAGES/brivane.mo") + " " + d.file("de.po") + " && localedef -i de_DE -f UTF-8 " +
               d.file("loc/de_DE.UTF-8") + " 2>/dev/null; test -d " + d.file("loc/de_DE.UTF-8"));
    auto r = bvtest::run_child([&] {
        setenv("LOCPATH", d.file("loc").c_str(), 1);
        setenv("BRIVANE_LANG_DIR", d.file("lang").c_str(), 1);
        // init_lang must find brivane.mo under BRIVANE_LANG_DIR/de_DE/LC_MESSAGES for the general
        // error to come out translated.
        init_lang("de_DE.UTF-8");
        cleanup_n_exit(1, nullptr);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\r\nEin Fehler ist aufgetreten.\r\n" + kTitleReset);

    // a program that never calls init_lang keeps the source wording
    r = bvtest::run_child([&] {
        setenv("LOCPATH", d.file("loc").c_str(), 1);
        setenv("BRIVANE_LANG_DIR", d.file("lang").c_str(), 1);
        cleanup_n_exit(1, nullptr);
    });
    EXPECT_EQ(r.out, "\r\nAn error occurred. Please contact administrator.\r\n" + kTitleReset);
}

// A locale that cannot be set is reported on standard error, and the messages keep the source
// wording.
TEST(InitLang, UnknownLocaleIsReported) {
    auto r = bvtest::run_child([] {
        init_lang("xx_NOWHERE");
        cleanup_n_exit(1, nullptr);
    });
    EXPECT_NE(r.err.find("Could not initialize language: xx_NOWHERE\n"), std::string::npos);
    EXPECT_EQ(r.out, "\r\nAn error occurred. Please contact administrator.\r\n" + kTitleReset);
}

}  // namespace
