// The German catalogue as the build compiles it from po/de.po
// (${build}/lang/de/LC_MESSAGES/brivane.mo), selected through init_lang the
// way a gateway program selects its language.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "brivane/bvlang.h"
#include "brivane/libbvl.h"
#include "support/process.h"

namespace {

const std::string kTitleReset = "\x1b]0;\x07";

class German : public ::testing::Test {
protected:
    // A de_DE.UTF-8 locale of the suite's own: the machine need not have
    // one generated.
    static void SetUpTestSuite() {
        locales_ = new bvtest::TempDir;
        bvtest::sh("localedef -i de_DE -f UTF-8 " + locales_->file("de_DE.UTF-8") + " 2>/dev/null; test -d " +
                   locales_->file("de_DE.UTF-8"));
    }
    static void TearDownTestSuite() {
        delete locales_;
        locales_ = nullptr;
    }

    // In the child: German, with the catalogues of the build tree.
    static void select_german() {
        ::setenv("LOCPATH", locales_->path().c_str(), 1);
        ::setenv("BRIVANE_LANG_DIR", BVTEST_BINARY_DIR "/lang", 1);
        init_lang("de_DE.UTF-8");
    }

    static bvtest::TempDir *locales_;
};

bvtest::TempDir *German::locales_ = nullptr;

TEST_F(German, FatalExitShowsTheGermanGeneralMessage) {
    auto r = bvtest::run_child([] {
        select_german();
        cleanup_n_exit(1, nullptr);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\r\nEin Fehler ist aufgetreten. Bitte wenden Sie sich an den Administrator.\r\n" + kTitleReset);
    // the trace is never translated
    EXPECT_NE(r.err.find("FUNCTION cleanup_n_exit(status, message): 1, (null)\n"), std::string::npos) << r.err;
}

TEST_F(German, FormatsTakeTheirArgumentsInTheTranslation) {
    bvtest::TempDir d;
    const std::string missing = d.file("no-such.pub");
    const std::string ck = d.file("no-such.ck");
    auto r = bvtest::run_child([&] {
        select_german();
        char text[256];
        // a number and a text: "Unable to open public key file (%d): %s\n"
        std::printf("sshkey %d\n", file_read_sshpublickey_text(text, sizeof text, missing.c_str()));
        // two texts: "Could not read the configuration-value key %s: %s\n"
        ::setenv("BRIVANE_CK_FILE", ck.c_str(), 1);
        char plain[PASSWD_LEN];
        std::printf("conf %d\n", conf_decrypt(plain, "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9w"));
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("sshkey -1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("conf -3\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Die Datei des öffentlichen Schlüssels kann nicht geöffnet werden (2): "), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Der Schlüssel der Konfigurationswerte " + ck + " konnte nicht gelesen werden: cannot open: "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Unable to open public key file"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Could not read the configuration-value key"), std::string::npos) << r.err;
}

}  // namespace
