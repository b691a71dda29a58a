// Start-up of the cryptographic library as every program of the gateway
// needs it.
#pragma once

namespace bv {

// Initialises OpenSSL (readable error texts, every cipher and digest by
// name) and loads the "legacy" provider, where RC4 lives, next to the
// "default" one. The providers are unloaded again when the process exits.
void crypto_init();

}  // namespace bv
