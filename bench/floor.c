/*
 * The floor of one settings load in this design, written with the client
 * library and OpenSSL alone: one connection, the same SELECT, rows read
 * streaming, the eight encrypted values decrypted (each decryption decodes
 * and parses the installation's private key again, as the design asks:
 * nothing is cached), close. No trace, no record, no defaults.
 *
 *   floor ITERATIONS   (environment: BENCH_SOCKET BENCH_USER BENCH_PASS
 *                       BENCH_DB BENCH_STATEMENT BRIVANE_KEY_FILE)
 *
 * Prints the median and minimum time of one load in microseconds.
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

static void die(const char *what) {
    fprintf(stderr, "floor: %s\n", what);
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
    static unsigned char keytext[6200], bin[2100];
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

static const char *const secret_keys[] = {"sakep", "sakepo", "eyc", "eys", "edikey", "edskey", "edhost", "edakey"};

static char statement[41000];

static int load_once(const char *sock, const char *user, const char *pass, const char *db) {
    MYSQL m;
    mysql_init(&m);
    if (!mysql_real_connect(&m, "localhost", user, pass, db, 0, sock, 0)) die(mysql_error(&m));
    if (mysql_query(&m, statement)) die(mysql_error(&m));
    MYSQL_RES *res = mysql_use_result(&m);
    if (!res) die("result");
    int decrypted = 0;
    MYSQL_ROW row;
    unsigned char plain[1024];
    while ((row = mysql_fetch_row(res))) {
        if (!row[0] || !row[1]) continue;
        for (size_t i = 0; i < sizeof secret_keys / sizeof *secret_keys; ++i)
            if (!strcmp(row[0], secret_keys[i]) && decrypt_value(row[1], plain, sizeof plain) >= 0) decrypted++;
    }
    mysql_free_result(res);
    mysql_close(&m);
    return decrypted;
}

static int cmp(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char **argv) {
    int n = argc > 1 ? atoi(argv[1]) : 50;
    if (n < 1) n = 1;
    read_key_record(env("BRIVANE_KEY_FILE"));
    /* the library's own statement, as its trace shows it */
    snprintf(statement, sizeof statement, "%s", env("BENCH_STATEMENT"));
    double *t = calloc((size_t)n, sizeof *t);
    for (int i = 0; i < n; ++i) {
        struct timespec a, b;
        clock_gettime(CLOCK_MONOTONIC, &a);
        int d = load_once(env("BENCH_SOCKET"), env("BENCH_USER"), env("BENCH_PASS"), env("BENCH_DB"));
        clock_gettime(CLOCK_MONOTONIC, &b);
        if (d != 8) die("expected 8 decrypted values");
        t[i] = (double)(b.tv_sec - a.tv_sec) * 1e6 + (double)(b.tv_nsec - a.tv_nsec) / 1e3;
    }
    qsort(t, (size_t)n, sizeof *t, cmp);
    printf("%.0f %.0f\n", t[n / 2], t[0]);
    free(t);
    return 0;
}
