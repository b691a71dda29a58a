/*
 * Two activity-record operations as a gateway program calls them:
 * add_gwactivity() for a new gateway connection, then
 * update_gwactivity_idle() on the row it returned. A C program against the
 * public headers, like the gateway's own programs. The trace goes wherever
 * standard error goes.
 *
 *   activity_calls ITERATIONS   (environment: BRIVANE_CONF, BRIVANE_CK_FILE)
 *
 * Prints, in microseconds, the median and minimum time of one
 * add_gwactivity and of one update_gwactivity_idle on standard output:
 * "ADD_MEDIAN ADD_MIN IDLE_MEDIAN IDLE_MIN".
 */
#include <brivane/libbvl.h>
#include <openssl/crypto.h>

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

static double since(const struct timespec *a) {
    struct timespec b;
    clock_gettime(CLOCK_MONOTONIC, &b);
    return (double)(b.tv_sec - a->tv_sec) * 1e6 + (double)(b.tv_nsec - a->tv_nsec) / 1e3;
}

int main(int argc, char **argv) {
    int n = argc > 1 ? atoi(argv[1]) : 50;
    if (n < 1) n = 1;
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
                        NULL);
    if (read_config() < 0) cleanup_n_exit(1, "Error reading configuration.");
    double *add = calloc((size_t)n, sizeof *add), *idle = calloc((size_t)n, sizeof *idle);
    if (!add || !idle) return 1;
    for (int i = 0; i < n; ++i) {
        struct timespec a;
        clock_gettime(CLOCK_MONOTONIC, &a);
        my_ulonglong id = add_gwactivity(1000 + i, "203.0.113.17", "52314", "192.0.2.1", "22");
        add[i] = since(&a);
        if (id == 0) {
            fprintf(stderr, "activity_calls: add_gwactivity returned 0\n");
            return 1;
        }
        clock_gettime(CLOCK_MONOTONIC, &a);
        update_gwactivity_idle(id, i);
        idle[i] = since(&a);
    }
    qsort(add, (size_t)n, sizeof *add, cmp);
    qsort(idle, (size_t)n, sizeof *idle, cmp);
    printf("%.0f %.0f %.0f %.0f\n", add[n / 2], add[0], idle[n / 2], idle[0]);
    free(add);
    free(idle);
    return 0;
}
