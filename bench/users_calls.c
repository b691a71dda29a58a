/*
 * Two account operations as a gateway program calls them, against the
 * public headers:
 *
 *   users_calls sec ITERATIONS STORED CODE   verify_sec_code(STORED, CODE)
 *   users_calls sct ITERATIONS               update_sct(i % 2, 1), replicated
 *                                            to the cluster peer
 *
 * (environment: BRIVANE_CONF, BRIVANE_KEY_FILE, BRIVANE_CK_FILE). The trace
 * goes wherever standard error goes. Prints the median and minimum time of
 * one call in microseconds on standard output.
 */
#include <brivane/libbvl.h>
#include <brivane/libbvs.h>
#include <openssl/crypto.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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
    if (argc < 3) {
        fprintf(stderr, "usage: users_calls sec|sct ITERATIONS [STORED CODE]\n");
        return 2;
    }
    int sec = strcmp(argv[1], "sec") == 0;
    int n = atoi(argv[2]);
    if (n < 1) n = 1;
    if (sec && argc < 5) return 2;
    if (read_config() < 0) cleanup_n_exit(1, "Error reading configuration.");
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, NULL);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, NULL);
    load_bvl();
    double *t = calloc((size_t)n, sizeof *t);
    for (int i = 0; i < n; ++i) {
        struct timespec a, b;
        clock_gettime(CLOCK_MONOTONIC, &a);
        if (sec) {
            if (verify_sec_code(argv[3], argv[4]) != 0) {
                fprintf(stderr, "users_calls: the security code did not verify\n");
                return 1;
            }
        } else {
            update_sct(i % 2, 1); /* the row changes every call */
        }
        clock_gettime(CLOCK_MONOTONIC, &b);
        t[i] = (double)(b.tv_sec - a.tv_sec) * 1e6 + (double)(b.tv_nsec - a.tv_nsec) / 1e3;
    }
    qsort(t, (size_t)n, sizeof *t, cmp);
    printf("%.0f %.0f\n", t[n / 2], t[0]);
    free(t);
    return 0;
}
