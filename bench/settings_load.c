/*
 * One library database operation as a gateway program calls it:
 * load_settings() on a settings table with every key, eight of them
 * RSA-encrypted. A C program against the public headers, like the gateway's
 * own programs. The trace goes wherever standard error goes.
 *
 *   settings_load ITERATIONS   (environment: BRIVANE_CONF, BRIVANE_KEY_FILE,
 *                               BRIVANE_CK_FILE)
 *
 * Prints the median and minimum time of one load in microseconds on
 * standard output.
 */
#include <brivane/libbvl.h>
#include <openssl/crypto.h>
#include <openssl/provider.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

struct config my_config;
struct bvl my_bvl;
SETTINGS my_settings;
USER my_user;
volatile sig_atomic_t sigint_received = 'N';

static int cmp(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char **argv) {
    int n = argc > 1 ? atoi(argv[1]) : 50;
    if (n < 1) n = 1;
    if (read_config() < 0) cleanup_n_exit(1, "Error reading configuration.");
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, NULL);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, NULL);
    load_bvl();
    double *t = calloc((size_t)n, sizeof *t);
    for (int i = 0; i < n; ++i) {
        struct timespec a, b;
        clock_gettime(CLOCK_MONOTONIC, &a);
        load_settings(&my_settings);
        clock_gettime(CLOCK_MONOTONIC, &b);
        t[i] = (double)(b.tv_sec - a.tv_sec) * 1e6 + (double)(b.tv_nsec - a.tv_nsec) / 1e3;
    }
    if (my_settings.eyc != 12 || my_settings.ssh_keypass[0] == '\0') {
        fprintf(stderr, "settings_load: the encrypted settings did not load\n");
        return 1;
    }
    qsort(t, (size_t)n, sizeof *t, cmp);
    printf("%.0f %.0f\n", t[n / 2], t[0]);
    free(t);
    return 0;
}
