// bvlogdecrypt: decrypts one recorded session log to standard output.
#include <libintl.h>
#include <openssl/crypto.h>
#include <openssl/provider.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "brivane/libbvl.h"
#include "internal/owners.h"
#include "logstream.h"

// The process-wide records of the library.
struct config my_config;
struct bvl my_bvl;
SETTINGS my_settings;
USER my_user;
volatile sig_atomic_t sigint_received = 'N';

namespace {

// RC4 lives in OpenSSL's legacy provider; the default provider must be
// loaded next to it explicitly once another provider is loaded.
void load_providers() {
    OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER_load(nullptr, "default");
}

}  // namespace

int main(int argc, char **argv) {
    int nargs = argc - 1;

    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    load_providers();
    load_bvl();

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
