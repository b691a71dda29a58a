/*
 * Prepares OpenSSL for the process. The init calls run on every call, but the providers are loaded
 * only while both handles are still null. The handles are kept so that unload_providers,
 * registered with atexit, can release them and set them back to null.
 */
#include "internal/crypto_init.h"

#include <openssl/crypto.h>
#include <openssl/provider.h>

#include <cstdlib>

namespace bv {

namespace {

OSSL_PROVIDER *legacy_provider = nullptr;
OSSL_PROVIDER *default_provider = nullptr;

void unload_providers() {
    if (legacy_provider) OSSL_PROVIDER_unload(legacy_provider);
    if (default_provider) OSSL_PROVIDER_unload(default_provider);
    legacy_provider = default_provider = nullptr;
}

}  // namespace

void crypto_init() {
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    if (legacy_provider || default_provider) return;
    // Registered after OpenSSL's own exit handler, so it runs before it.
    std::atexit(unload_providers);
    legacy_provider = OSSL_PROVIDER_load(nullptr, "legacy");
    default_provider = OSSL_PROVIDER_load(nullptr, "default");
}

}  // namespace bv
