/*
 * update_remote as a gateway program calls it, from a C program against
 * the public headers. The trace goes wherever standard error goes.
 *
 *   cluster_calls live ITERATIONS
 *       update_remote(BENCH_STATEMENT) with the cluster rows pointing at a
 *       live peer; prints the median and minimum time of one call in
 *       microseconds.
 *   cluster_calls silent|mute
 *       one update_remote(BENCH_STATEMENT) to a peer that never answers
 *       (silent: a loopback port whose accept queue is full, so the probe
 *       waits its whole time-out) or that accepts and never speaks the
 *       protocol (mute: the probe succeeds, the client's connect time-out
 *       ends the wait for the greeting). The port is made here and written
 *       into the cluster rows with local_changes 'N' before the call; prints
 *       the seconds the call took.
 *
 * (environment: BRIVANE_CONF, BRIVANE_KEY_FILE, BRIVANE_CK_FILE; for
 * silent and mute also BENCH_SOCKET BENCH_USER BENCH_PASS BENCH_DB)
 */
#include <arpa/inet.h>
#include <brivane/libbvl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

struct config my_config;
struct bvl my_bvl;
SETTINGS my_settings;
USER my_user;
volatile sig_atomic_t sigint_received = 'N';

static void die(const char *what) {
    fprintf(stderr, "cluster_calls: %s\n", what);
    exit(1);
}

static const char *env(const char *name) {
    const char *v = getenv(name);
    if (!v) die(name);
    return v;
}

static int cmp(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* A listening socket on 127.0.0.1 with the given backlog; its port. */
static int listener(int backlog, int *port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    socklen_t len = sizeof sa;
    if (fd < 0 || bind(fd, (struct sockaddr *)&sa, sizeof sa) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, (struct sockaddr *)&sa, &len) != 0)
        die("listener");
    *port = ntohs(sa.sin_port);
    return fd;
}

/* Points the cluster rows at port, with no changes waiting. */
static void point_at(int port) {
    MYSQL m;
    char q[256];
    mysql_init(&m);
    if (!mysql_real_connect(&m, "localhost", env("BENCH_USER"), env("BENCH_PASS"), env("BENCH_DB"), 0,
                            env("BENCH_SOCKET"), 0))
        die(mysql_error(&m));
    snprintf(q, sizeof q, "UPDATE bv_settings SET value='%d' WHERE name='remote_dbport'", port);
    if (mysql_query(&m, q) || mysql_query(&m, "UPDATE bv_settings SET value='N' WHERE name='local_changes'"))
        die(mysql_error(&m));
    mysql_close(&m);
}

int main(int argc, char **argv) {
    if (argc < 2) die("usage: cluster_calls live ITERATIONS | silent | mute");
    if (read_config() < 0) cleanup_n_exit(1, "Error reading configuration.");
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, NULL);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, NULL);
    load_bvl();
    const char *statement = env("BENCH_STATEMENT");

    if (strcmp(argv[1], "live") == 0) {
        int n = argc > 2 ? atoi(argv[2]) : 50;
        if (n < 1) n = 1;
        double *t = calloc((size_t)n, sizeof *t);
        for (int i = 0; i < n; ++i) {
            double a = now();
            update_remote(statement);
            t[i] = (now() - a) * 1e6;
        }
        qsort(t, (size_t)n, sizeof *t, cmp);
        printf("%.0f %.0f\n", t[n / 2], t[0]);
        free(t);
        return 0;
    }

    int silent = strcmp(argv[1], "silent") == 0;
    if (!silent && strcmp(argv[1], "mute") != 0) die("unknown mode");
    int port = 0;
    int fd = listener(silent ? 0 : 16, &port);
    int filler = -1;
    if (silent) {  /* fill the accept queue: further connection attempts go unanswered */
        struct sockaddr_in sa;
        memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_port = htons((unsigned short)port);
        inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        filler = socket(AF_INET, SOCK_STREAM, 0);
        if (filler < 0 || connect(filler, (struct sockaddr *)&sa, sizeof sa) != 0) die("filler");
    }
    point_at(port);
    double a = now();
    update_remote(statement);
    printf("%.2f\n", now() - a);
    if (filler >= 0) close(filler);
    close(fd);
    return 0;
}
