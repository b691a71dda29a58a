/*
 * The floors of two server directory operations in this design, written
 * with the client library and OpenSSL alone (no trace, no record, no
 * wiping, no catalogue): one connection over the Unix socket, the library's
 * own statements (taken from its trace), the rows read streaming, and the
 * same RSA-OAEP decryptions, each decoding and parsing the installation's
 * private key again as the design asks (nothing is cached), then close.
 *
 *   servers_floor ITERATIONS   (environment: BENCH_SOCKET BENCH_USER
 *                               BENCH_PASS BENCH_DB BENCH_STATEMENTS
 *                               BRIVANE_KEY_FILE)
 *
 * BENCH_STATEMENTS names a file of seven statements, one a line: the five
 * of the server details in full mode (server with its main address, saved
 * key, control panel, datacenter, host) and the two of the lookup by name
 * (server with the access condition, additional addresses).
 *
 * Prints the median time of one call of each, in microseconds, as wall time
 * and as CPU time of the program itself:
 * "details_wall details_cpu name_wall name_cpu".
 */
#include <mysql.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static char prke[8192], kp[64];
static char *stmt[7];

static void die(const char *what) {
    fprintf(stderr, "servers_floor: %s\n", what);
    exit(1);
}

static const char *env(const char *name) {
    const char *v = getenv(name);
    if (!v) die(name);
    return v;
}

static void read_key_record(const char *path) {
    FILE *f = fopen(path, "r");
    if (!f) die("key record");
    static char line[16384];
    while (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\n")] = 0;
        if (!strncmp(line, "prke ", 5) && strlen(line + 5) < sizeof prke) strcpy(prke, line + 5);
        if (!strncmp(line, "kp ", 3) && strlen(line + 3) < sizeof kp) strcpy(kp, line + 3);
    }
    fclose(f);
}

static void read_statements(const char *path) {
    FILE *f = fopen(path, "r");
    if (!f) die("statements");
    static char line[41000];
    for (int i = 0; i < 7; ++i) {
        if (!fgets(line, sizeof line, f)) die("seven statements expected");
        line[strcspn(line, "\n")] = 0;
        stmt[i] = strdup(line);
    }
    fclose(f);
}

static int pass_cb(char *buf, int size, int rwflag, void *u) {
    (void)rwflag;
    (void)u;
    int n = (int)strlen(kp);
    if (n > size) n = size;
    memcpy(buf, kp, (size_t)n);
    return n;
}

/* One RSA-encrypted value, the way priv_decrypt works. */
static int decrypt_value(const char *b64, unsigned char *plain, size_t max) {
    static unsigned char keytext[6200], bin[12000];
    if (!b64 || strlen(b64) > 4 * (sizeof bin / 3)) return -1;
    int klen = EVP_DecodeBlock(keytext, (const unsigned char *)prke, (int)strlen(prke));
    if (klen <= 0) return -1;
    BIO *bio = BIO_new_mem_buf(keytext, klen);
    EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, NULL, pass_cb, NULL);
    BIO_free(bio);
    if (!key) return -1;
    int blen = EVP_DecodeBlock(bin, (const unsigned char *)b64, (int)strlen(b64));
    size_t len = 0;
    int rc = 0;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, NULL);
    EVP_PKEY_decrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
    EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1());
    EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1());
    /* Base64 padding leaves up to two extra bytes: whole blocks only */
    for (int off = 0; off + 256 <= blen; off += 256) {
        size_t out = max - len;
        if (EVP_PKEY_decrypt(ctx, plain + len, &out, bin + off, 256) <= 0) {
            rc = -1;
            break;
        }
        len += out;
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return rc < 0 ? -1 : (int)len;
}

static MYSQL m;
static unsigned char plain[8192];
static int decrypted;

static void connect_db(void) {
    mysql_init(&m);
    if (!mysql_real_connect(&m, "localhost", env("BENCH_USER"), env("BENCH_PASS"), env("BENCH_DB"), 0,
                            env("BENCH_SOCKET"), 0))
        die(mysql_error(&m));
}

/* Runs one statement, decrypts the listed columns of its first row, reads
 * the remaining rows, and returns the number of rows. */
static int run(const char *statement, const int *secret_cols, int nsecret) {
    if (mysql_query(&m, statement)) die(mysql_error(&m));
    MYSQL_RES *res = mysql_use_result(&m);
    if (!res) die("result");
    int rows = 0;
    MYSQL_ROW row;
    while ((row = mysql_fetch_row(res))) {
        if (rows++ == 0)
            for (int i = 0; i < nsecret; ++i)
                if (decrypt_value(row[secret_cols[i]], plain, sizeof plain) >= 0) decrypted++;
    }
    mysql_free_result(res);
    return rows;
}

static void details_once(void) {
    static const int server_secrets[] = {0, 12, 20, 21}, saved_secrets[] = {1, 2};
    connect_db();
    decrypted = 0;
    run(stmt[0], server_secrets, 4);
    run(stmt[1], saved_secrets, 2);
    run(stmt[2], NULL, 0);
    run(stmt[3], NULL, 0);
    run(stmt[4], NULL, 0);
    mysql_close(&m);
    if (decrypted != 6) die("expected 6 decrypted values");
}

static void by_name_once(void) {
    static const int secrets[] = {0};
    connect_db();
    decrypted = 0;
    if (run(stmt[5], secrets, 1) != 1) die("the lookup by name found no server");
    run(stmt[6], NULL, 0);
    mysql_close(&m);
    if (decrypted != 1) die("expected 1 decrypted value");
}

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

int main(int argc, char **argv) {
    int n = argc > 1 ? atoi(argv[1]) : 50;
    if (n < 1) n = 1;
    read_key_record(env("BRIVANE_KEY_FILE"));
    read_statements(env("BENCH_STATEMENTS"));
    double *details = calloc((size_t)n, sizeof *details), *by_name = calloc((size_t)n, sizeof *by_name);
    double *details_cpu = calloc((size_t)n, sizeof *details), *by_name_cpu = calloc((size_t)n, sizeof *by_name);
    for (int i = 0; i < n; ++i) {
        double a = now_us(), c = cpu_us();
        details_once();
        details[i] = now_us() - a;
        details_cpu[i] = cpu_us() - c;
    }
    for (int i = 0; i < n; ++i) {
        double a = now_us(), c = cpu_us();
        by_name_once();
        by_name[i] = now_us() - a;
        by_name_cpu[i] = cpu_us() - c;
    }
    double *all[] = {details, details_cpu, by_name, by_name_cpu};
    for (int k = 0; k < 4; ++k) {
        qsort(all[k], (size_t)n, sizeof *all[k], cmp);
        printf("%.0f%c", all[k][n / 2], k < 3 ? ' ' : '\n');
        free(all[k]);
    }
    return 0;
}
