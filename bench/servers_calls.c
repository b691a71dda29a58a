/*
 * Two server directory operations as a gateway program calls them:
 * load_server_details() in full mode ('Y') on a server with four encrypted
 * columns and a saved private key, a control panel, a datacenter and a
 * host; and get_server_by_name() of a server the user may reach. A C
 * program against the public headers; the trace goes wherever standard
 * error goes.
 *
 *   servers_calls ITERATIONS   (environment: BRIVANE_CONF, BRIVANE_KEY_FILE,
 *                               BRIVANE_CK_FILE, BENCH_SERVER_ID,
 *                               BENCH_SERVER_NAME, BENCH_USER_ID,
 *                               BENCH_USERGROUP_ID)
 *
 * Prints the median time of one call of each, in microseconds, as wall time
 * and as CPU time of the program itself:
 * "details_wall details_cpu name_wall name_cpu".
 */
#include <brivane/libbvl.h>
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

static SERVER server;

static int cmp(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

static double clock_us(clockid_t c) {
    struct timespec t;
    clock_gettime(c, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}
/* Wall time, and the CPU time of this process alone (the database server's
 * share, the same statements on both sides, is left out). */
static double now_us(void) { return clock_us(CLOCK_MONOTONIC); }
static double cpu_us(void) { return clock_us(CLOCK_PROCESS_CPUTIME_ID); }

static const char *env(const char *name) {
    const char *v = getenv(name);
    if (!v) {
        fprintf(stderr, "servers_calls: %s is not set\n", name);
        exit(1);
    }
    return v;
}

int main(int argc, char **argv) {
    int n = argc > 1 ? atoi(argv[1]) : 50;
    if (n < 1) n = 1;
    if (read_config() < 0) cleanup_n_exit(1, "Error reading configuration.");
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, NULL);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, NULL);
    load_bvl();
    load_settings(&my_settings);
    my_user.id = atoi(env("BENCH_USER_ID"));
    my_user.group_id = atoi(env("BENCH_USERGROUP_ID"));
    int id = atoi(env("BENCH_SERVER_ID"));
    const char *name = env("BENCH_SERVER_NAME");

    double *details = calloc((size_t)n, sizeof *details), *by_name = calloc((size_t)n, sizeof *by_name);
    double *details_cpu = calloc((size_t)n, sizeof *details), *by_name_cpu = calloc((size_t)n, sizeof *by_name);
    for (int i = 0; i < n; ++i) {
        memset(&server, 0, sizeof server);
        server.id = id;
        strcpy(server.name, name);
        strcpy(server.ip_address, "10.0.0.1");
        server.host_id = 2;
        double a = now_us(), c = cpu_us();
        int rc = load_server_details(&server, 'Y', &my_settings);
        details[i] = now_us() - a;
        details_cpu[i] = cpu_us() - c;
        if (rc != 0 || server.password[0] == '\0' || server.password[0] == '{' || server.switch_pass[0] == '{' ||
            strncmp(server.ssh_private_key, "-----BEGIN", 10) != 0 || server.ssh_private_key_passphrase[0] == '\0' ||
            server.cpurl[0] == '\0' || server.datacenter[0] == '\0' || server.onhost[0] == '\0') {
            fprintf(stderr, "servers_calls: load_server_details did not load everything\n");
            return 1;
        }
    }
    for (int i = 0; i < n; ++i) {
        memset(&server, 0, sizeof server);
        double a = now_us(), c = cpu_us();
        int rc = get_server_by_name(&server, name);
        by_name[i] = now_us() - a;
        by_name_cpu[i] = cpu_us() - c;
        if (rc != 1 || server.id != id || server.password[0] == '{' || server.addl_ips[0] == '\0') {
            fprintf(stderr, "servers_calls: get_server_by_name did not find the server\n");
            return 1;
        }
    }
    double *all[] = {details, details_cpu, by_name, by_name_cpu};
    for (int k = 0; k < 4; ++k) {
        qsort(all[k], (size_t)n, sizeof *all[k], cmp);
        printf("%.0f%c", all[k][n / 2], k < 3 ? ' ' : '\n');
        free(all[k]);
    }
    return 0;
}
