// bvlogdecrypt: decrypts one recorded session log to standard output.
#include <libintl.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "brivane/libbvl.h"
#include "internal/crypto_init.h"
#include "internal/owners.h"
#include "logstream.h"

// The process-wide records of the library.
struct config my_config;
struct bvl my_bvl;
SETTINGS my_settings;
USER my_user;
volatile sig_atomic_t sigint_received = 'N';

int main(int argc, char **argv) {
    // The start-up every gateway program runs, in this order: configuration
    // (before anything touches the database), cryptographic library (before
    // the key record's private key is read), key record (before the first
    // RSA decryption), global settings. Each step ends the process itself
    // when it fails; the arguments are looked at only afterwards.
    int nargs = argc - 1;

    if (read_config() < 0) cleanup_n_exit(1, dgettext("brivane", "Error reading configuration."));
    // the cryptographic library, with the providers RC4 needs
    bv::crypto_init();
    load_bvl();
    load_settings(&my_settings);

    if (nargs != 1) {
        std::printf("%s", dgettext("brivane", "Invalid number of arguments\n"));
        std::exit(1);
    }

    unsigned char key[bv::kLogKeyLen] = {};
    int count = bv::derive_log_key(my_bvl, key);
    std::fprintf(stderr, "EVP_BytesToKey: count = %d\n", count);

    bv::File in(std::fopen(argv[1], "rb"));
    if (!in) {
        int err = errno;
        std::fprintf(stderr, "%s: %s\n", dgettext("brivane", "Could not open log file"), std::strerror(err));
        std::fprintf(stderr, "file: %s\n", argv[1]);
        OPENSSL_cleanse(key, sizeof key);
        std::exit(1);
    }
    static char inbuf[1 << 16];
    std::setvbuf(in.get(), inbuf, _IOFBF, sizeof inbuf);
    static char outbuf[1 << 16];
    std::setvbuf(stdout, outbuf, _IOFBF, sizeof outbuf);

    int status = bv::decrypt_log_stream(in.get(), stdout, key);
    OPENSSL_cleanse(key, sizeof key);
    in.reset();
    std::exit(status);
}
