// For the targets that reach the configuration-value cipher: a value that
// decodes but does not decrypt ends the process by design
// (handleCipherContextErrors). This definition takes the place of the
// library's for the calls the library makes (the symbol is resolved in the
// executable first) and throws instead, so the target notes the fatal exit
// and the fuzzer goes on. Everything up to that call runs unchanged; the
// exception unwinds the library's frames, whose owners wipe and release
// what they hold on the way.
#include <openssl/err.h>

#include "brivane/libbvl.h"
#include "common.h"

extern "C" void handleCipherContextErrors(void) {
    ERR_clear_error();
    throw bvfuzz::FatalExit();
}
