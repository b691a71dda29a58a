// Short alphanumeric text of a number.
#include "brivane/libbvl.h"
#include "internal/trace.h"

extern "C" int base62(long number_to_convert, char *converted, int len) {
    static constexpr char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    bv::trace("FUNCTION base62(number_to_convert, *converted, len): %ld, %d\n", number_to_convert, len);
    if (len < 1 || len > 10) return 1;
    // A negative number has no digits of its own: it is written as the text
    // of its magnitude would not be, so it is refused like a bad length.
    if (number_to_convert < 0) return 1;
    if (len == 1) {
        converted[0] = '\0';
        return number_to_convert >= 62 ? 2 : 0;
    }
    char rev[10];
    int n = 0;
    unsigned long v = static_cast<unsigned long>(number_to_convert);
    while (v != 0 && n < len - 1) {
        rev[n++] = digits[v % 62];
        v /= 62;
    }
    for (int i = 0; i < n; ++i) converted[i] = rev[n - 1 - i];
    converted[n] = '\0';
    return 0;
}
