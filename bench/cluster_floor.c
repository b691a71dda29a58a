/*
 * The floor of update_remote to a live peer in this design, written with
 * the client library and the socket interface alone (no trace, no record,
 * no defaults, no wiping): connect to the local database over the Unix
 * socket, read the cluster rows with the library's own statement
 * (streaming), close; probe the peer's port over TCP (non-blocking connect,
 * waited for with poll, as a probe with a time-out must); connect to the
 * peer's database over TCP, run the statement, close.
 *
 *   cluster_floor ITERATIONS   (environment: BENCH_SOCKET BENCH_USER
 *                               BENCH_PASS BENCH_DB BENCH_CLUSTER
 *                               BENCH_STATEMENT BENCH_PEER_PORT)
 *
 * Prints the median and minimum time of one call in microseconds.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <mysql.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static void die(const char *what) {
    fprintf(stderr, "cluster_floor: %s\n", what);
    exit(1);
}

static const char *env(const char *name) {
    const char *v = getenv(name);
    if (!v) die(name);
    return v;
}

static void probe(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) die("socket");
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((unsigned short)port);
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0) {
        if (errno != EINPROGRESS) die("probe");
        struct pollfd p = {fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        if (poll(&p, 1, 5000) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) die("probe");
    }
    fcntl(fd, F_SETFL, flags);
    close(fd);
}

static void once(const char *sock, const char *user, const char *pass, const char *db, const char *cluster,
                 const char *statement, int peer_port) {
    MYSQL m;
    /* the cluster rows, read afresh */
    mysql_init(&m);
    if (!mysql_real_connect(&m, "localhost", user, pass, db, 0, sock, 0)) die(mysql_error(&m));
    if (mysql_query(&m, cluster)) die(mysql_error(&m));
    MYSQL_RES *res = mysql_use_result(&m);
    if (!res) die("result");
    int rows = 0;
    while (mysql_fetch_row(res)) rows++;
    mysql_free_result(res);
    mysql_close(&m);
    if (rows == 0) die("no cluster rows");
    probe(peer_port);
    /* the statement on the peer */
    mysql_init(&m);
    if (!mysql_real_connect(&m, "127.0.0.1", user, pass, db, (unsigned)peer_port, NULL, 0)) die(mysql_error(&m));
    if (mysql_query(&m, statement)) die(mysql_error(&m));
    mysql_close(&m);
}

static int cmp(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char **argv) {
    int n = argc > 1 ? atoi(argv[1]) : 50;
    if (n < 1) n = 1;
    double *t = calloc((size_t)n, sizeof *t);
    for (int i = 0; i < n; ++i) {
        struct timespec a, b;
        clock_gettime(CLOCK_MONOTONIC, &a);
        once(env("BENCH_SOCKET"), env("BENCH_USER"), env("BENCH_PASS"), env("BENCH_DB"), env("BENCH_CLUSTER"),
             env("BENCH_STATEMENT"), atoi(env("BENCH_PEER_PORT")));
        clock_gettime(CLOCK_MONOTONIC, &b);
        t[i] = (double)(b.tv_sec - a.tv_sec) * 1e6 + (double)(b.tv_nsec - a.tv_nsec) / 1e3;
    }
    qsort(t, (size_t)n, sizeof *t, cmp);
    printf("%.0f %.0f\n", t[n / 2], t[0]);
    free(t);
    return 0;
}
