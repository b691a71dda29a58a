// The one fatal exit of the library: it puts the user's terminal back in
// order before the process ends.
#include <curses.h>
#include <libintl.h>
#include <openssl/err.h>

#include <cstdio>
#include <cstdlib>

#include "brivane/libbvl.h"
#include "internal/trace.h"

extern "C" {

void cleanup(int status, const char *message) {
    bv::trace("FUNCTION cleanup(status, message): %d, %s\n", status, bv::show(message));
    // Only a program that entered curses mode has a screen to clear; the
    // calls would change nothing otherwise.
    if (stdscr != nullptr) {
        wclear(stdscr);
        wrefresh(stdscr);
        endwin();
    }
    if (message) {
        std::printf("\r\n%s\r\n", message);
    } else if (status == 1) {
        std::printf("\r\n%s\r\n", dgettext("brivane", "An error occurred. Please contact administrator."));
    }
    std::printf("%c]0;%c", 27, 7);
}

void cleanup_n_exit(int status, const char *message) {
    bv::trace("FUNCTION cleanup_n_exit(status, message): %d, %s\n", status, bv::show(message));
    cleanup(status, message);
    std::exit(status);
}

void handleCipherContextErrors(void) {
    ERR_print_errors_fp(stderr);
    cleanup_n_exit(1, "Cipher context error");
}

}  // extern "C"
