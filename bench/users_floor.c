/*
 * The floors of two account operations in this design, written with
 * libxcrypt, OpenSSL and the client library alone (no trace, no wiping, no
 * catalogue):
 *
 *   users_floor sec ITERATIONS STORED CODE
 *       SHA-1 of the installation salt and CODE in hexadecimal, crypt_r of
 *       that hash with STORED as the setting, comparison with STORED.
 *       (environment: BENCH_SALT)
 *   users_floor sct ITERATIONS
 *       one local statement: connect over the Unix socket, the library's
 *       UPDATE (BENCH_UPDATE, with %d where the value goes; it alternates
 *       between 0 and 1 as in users_calls), close; then the replication floor: connect, read the cluster
 *       rows with the library's own statement, close, probe the peer's port
 *       over TCP, connect to the peer's database, the same UPDATE, close.
 *       (environment: BENCH_SOCKET BENCH_USER BENCH_PASS BENCH_DB
 *        BENCH_UPDATE BENCH_CLUSTER BENCH_PEER_PORT)
 *
 * Prints the median and minimum time of one call in microseconds.
 */
#include <arpa/inet.h>
#include <crypt.h>
#include <mysql.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static void die(const char *what) {
    fprintf(stderr, "users_floor: %s\n", what);
    exit(1);
}

static const char *env(const char *name) {
    const char *v = getenv(name);
    if (!v) die(name);
    return v;
}

static struct crypt_data cdata;

static int sec_once(const char *salt, const char *stored, const char *code) {
    char salted[256], hex[41];
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdlen = 0;
    snprintf(salted, sizeof salted, "%s%s", salt, code);
    EVP_Digest(salted, strlen(salted), md, &mdlen, EVP_sha1(), NULL);
    for (unsigned int i = 0; i < mdlen; ++i) sprintf(hex + 2 * i, "%02x", md[i]);
    const char *out = crypt_r(hex, stored, &cdata);
    return out && strcmp(out, stored) == 0;
}

static void run(MYSQL *m, const char *statement) {
    if (mysql_query(m, statement)) die(mysql_error(m));
}

static void sct_once(const char *sock, const char *user, const char *pass, const char *db, const char *format,
                     int value, const char *cluster, int peer_port) {
    char update[1024];
    snprintf(update, sizeof update, format, value);
    MYSQL m;
    /* the local statement */
    mysql_init(&m);
    if (!mysql_real_connect(&m, "localhost", user, pass, db, 0, sock, 0)) die(mysql_error(&m));
    run(&m, update);
    mysql_close(&m);
    /* the cluster rows, read afresh */
    mysql_init(&m);
    if (!mysql_real_connect(&m, "localhost", user, pass, db, 0, sock, 0)) die(mysql_error(&m));
    run(&m, cluster);
    MYSQL_RES *res = mysql_use_result(&m);
    if (!res) die("result");
    int rows = 0;
    while (mysql_fetch_row(res)) rows++;
    mysql_free_result(res);
    mysql_close(&m);
    if (rows == 0) die("no cluster rows");
    /* probe the peer */
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((unsigned short)peer_port);
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (fd < 0 || connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0) die("probe");
    close(fd);
    /* the statement on the peer */
    mysql_init(&m);
    if (!mysql_real_connect(&m, "127.0.0.1", user, pass, db, (unsigned)peer_port, NULL, 0)) die(mysql_error(&m));
    run(&m, update);
    mysql_close(&m);
}

static int cmp(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char **argv) {
    if (argc < 3) die("usage: users_floor sec|sct ITERATIONS [STORED CODE]");
    int sec = strcmp(argv[1], "sec") == 0;
    int n = atoi(argv[2]);
    if (n < 1) n = 1;
    if (sec && argc < 5) die("sec needs STORED and CODE");
    double *t = calloc((size_t)n, sizeof *t);
    for (int i = 0; i < n; ++i) {
        struct timespec a, b;
        clock_gettime(CLOCK_MONOTONIC, &a);
        if (sec) {
            if (!sec_once(env("BENCH_SALT"), argv[3], argv[4])) die("the security code did not verify");
        } else {
            sct_once(env("BENCH_SOCKET"), env("BENCH_USER"), env("BENCH_PASS"), env("BENCH_DB"), env("BENCH_UPDATE"),
                     i % 2, env("BENCH_CLUSTER"), atoi(env("BENCH_PEER_PORT")));
        }
        clock_gettime(CLOCK_MONOTONIC, &b);
        t[i] = (double)(b.tv_sec - a.tv_sec) * 1e6 + (double)(b.tv_nsec - a.tv_nsec) / 1e3;
    }
    qsort(t, (size_t)n, sizeof *t, cmp);
    printf("%.0f %.0f\n", t[n / 2], t[0]);
    free(t);
    return 0;
}
