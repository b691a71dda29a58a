/* A small gateway program in plain C, built against an installed library:
 * it defines the process-wide records itself, reads the configuration
 * (whose database password is an encrypted configuration value), loads the
 * installation key record and decrypts one RSA-encrypted value.
 *
 *   gateway_probe VALUE DB_PASS
 *
 * prints "value: <the decrypted VALUE>" and whether the configuration's
 * password decrypted to DB_PASS. */
#include <stdio.h>
#include <string.h>

#include <brivane/base64.h>
#include <brivane/bvlang.h>
#include <brivane/config.h>
#include <brivane/defines.h>
#include <brivane/libbvl.h>
#include <brivane/libbvs.h>
#include <brivane/libcrypt.h>
#include <brivane/libgeneral.h>

struct config my_config;
struct bvl my_bvl;
SETTINGS my_settings;
USER my_user;
volatile sig_atomic_t sigint_received = 'N';

/* A few of the plain helpers, as a C caller sees them. */
static int helpers_work(void) {
    char field[USERNAME_LEN];
    char enc[16];
    unsigned char dec[16];
    uint32_t len = 0;
    char b62[10];

    safe_strncpy(field, "c-program", sizeof field);
    if (strcmp(field, "c-program") != 0) return 0;
    if (base64_encode((const unsigned char *)"abc", 3, enc, sizeof enc, &len) != B64_OK || strcmp(enc, "YWJj") != 0)
        return 0;
    if (base64_decode(enc, (uint32_t)strlen(enc), dec, &len) != B64_OK || len != 3 || memcmp(dec, "abc", 3) != 0)
        return 0;
    if (base62(61, b62, 2) != 0 || strcmp(b62, "z") != 0) return 0;
    return sizeof my_settings.motd == 8192 && sizeof my_bvl.prke == PRIVKEY_LEN && sigint_received == 'N';
}

int main(int argc, char **argv) {
    char plain[PASSWD_CIPHER_LEN];
    int n;

    if (argc != 3) {
        fprintf(stderr, "usage: gateway_probe VALUE DB_PASS\n");
        return 2;
    }
    if (!helpers_work()) {
        printf("helpers failed\n");
        return 3;
    }
    if (read_config() < 0) cleanup_n_exit(1, "Error reading configuration.");
    printf("config: %s@%s/%s\n", my_config.db_user, my_config.db_host, my_config.db_name);
    printf("db_pass: %s\n", strcmp(my_config.db_pass, argv[2]) == 0 ? "decrypted" : "wrong");
    load_bvl();
    n = priv_decrypt(argv[1], plain, sizeof plain);
    if (n < 0) {
        printf("value: not decrypted\n");
        return 4;
    }
    printf("value: %s\n", plain);
    memset(plain, 0, sizeof plain);
    memset(&my_config, 0, sizeof my_config);
    memset(&my_bvl, 0, sizeof my_bvl);
    return 0;
}
