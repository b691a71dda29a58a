// Hexadecimal text of digests, and the RSA decryption of stored values.
#include "brivane/libcrypt.h"

#include "internal/trace.h"

extern "C" {

void bin2hex(const unsigned char *bin, char *hex, int size) {
    static constexpr char digits[] = "0123456789abcdef";
    bv::trace("FUNCTION bin2hex(*bin, *hex, size): %d\n", size);
    int j = 0;
    for (int i = 0; i < size; ++i) {
        hex[j++] = digits[bin[i] >> 4];
        hex[j++] = digits[bin[i] & 0x0f];
    }
    hex[j] = '\0';
    bv::trace("hex: %s\n", hex);
}

}  // extern "C"
