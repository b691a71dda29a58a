/*
 * The floor of the two activity-record operations in this design, written
 * with the client library alone: for each, one connection over the Unix
 * socket, the same statement (texts escaped on the connection), the insert
 * id where there is one, close. No trace, no catalogue lookup.
 *
 *   activity_floor ITERATIONS [show]   (environment: BENCH_SOCKET BENCH_USER
 *                                       BENCH_PASS BENCH_DB BENCH_PREFIX)
 *
 * Prints "ADD_MEDIAN ADD_MIN IDLE_MEDIAN IDLE_MIN" in microseconds, as
 * activity_calls does; with "show", also the statements of the first
 * iteration on standard error, in the form of the library's trace.
 */
#include <mysql.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static const char *sock, *user, *pass, *db, *prefix;
static int show;

static void die(const char *what) {
    fprintf(stderr, "activity_floor: %s\n", what);
    exit(1);
}

static const char *env(const char *name) {
    const char *v = getenv(name);
    if (!v) die(name);
    return v;
}

static void connect_db(MYSQL *m) {
    mysql_init(m);
    if (!mysql_real_connect(m, "localhost", user, pass, db, 0, sock, 0)) die(mysql_error(m));
}

static char *esc(MYSQL *m, const char *text) {
    size_t n = strlen(text);
    char *out = malloc(2 * n + 1);
    if (!out) die("malloc");
    mysql_real_escape_string(m, out, text, n);
    return out;
}

static my_ulonglong add_once(int uid) {
    MYSQL m;
    static char q[41000];
    connect_db(&m);
    char *rip = esc(&m, "203.0.113.17"), *rport = esc(&m, "52314"), *lip = esc(&m, "192.0.2.1"),
         *lport = esc(&m, "22"), *status = esc(&m, "FAILED");
    int len = snprintf(q, sizeof q,
                       "INSERT INTO `%sgwactivity_logs` (`uid`, `remote_ip`, `remote_port`, `local_ip`, `local_port`, "
                       "`status`, `login_time`) VALUES ('%d', '%s', '%s', '%s', '%s', '%s', NOW())",
                       prefix, uid, rip, rport, lip, lport, status);
    free(rip), free(rport), free(lip), free(lport), free(status);
    if (len < 0 || (size_t)len >= sizeof q) die("statement too long");
    if (show) fprintf(stderr, "add_gwactivity(): Query: %s\n", q);
    if (mysql_query(&m, q)) die(mysql_error(&m));
    my_ulonglong id = mysql_insert_id(&m);
    mysql_close(&m);
    return id;
}

static void idle_once(my_ulonglong id, int idle) {
    MYSQL m;
    static char q[41000];
    connect_db(&m);
    int len = snprintf(q, sizeof q, "UPDATE `%sgwactivity_logs` SET `idle_time`='%d' WHERE `id`='%llu'", prefix, idle,
                       id);
    if (len < 0 || (size_t)len >= sizeof q) die("statement too long");
    if (show) fprintf(stderr, "update_gwactivity_idle(): Query: %s\n", q);
    if (mysql_query(&m, q)) die(mysql_error(&m));
    mysql_close(&m);
}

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
    sock = env("BENCH_SOCKET"), user = env("BENCH_USER"), pass = env("BENCH_PASS"), db = env("BENCH_DB");
    prefix = env("BENCH_PREFIX");
    show = argc > 2 && !strcmp(argv[2], "show");
    double *add = calloc((size_t)n, sizeof *add), *idle = calloc((size_t)n, sizeof *idle);
    if (!add || !idle) die("calloc");
    for (int i = 0; i < n; ++i) {
        struct timespec a;
        clock_gettime(CLOCK_MONOTONIC, &a);
        my_ulonglong id = add_once(1000 + i);
        add[i] = since(&a);
        if (id == 0) die("no insert id");
        clock_gettime(CLOCK_MONOTONIC, &a);
        idle_once(id, i);
        idle[i] = since(&a);
        show = 0;
    }
    qsort(add, (size_t)n, sizeof *add, cmp);
    qsort(idle, (size_t)n, sizeof *idle, cmp);
    printf("%.0f %.0f %.0f %.0f\n", add[n / 2], add[0], idle[n / 2], idle[0]);
    free(add);
    free(idle);
    return 0;
}
