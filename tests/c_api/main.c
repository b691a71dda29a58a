/* A plain C program against the installed headers and library: it defines
 * the process-wide records itself, as the gateway's programs do. */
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

int main(void) {
    char field[USERNAME_LEN];
    char enc[16];
    unsigned char dec[16];
    uint32_t len = 0;
    char b62[10];
    SERVER server;
    SSHUSER sshuser;
    struct clsettings cl;
    struct ldapsettings ldap;
    struct preferences prefs;
    struct acl acl;

    memset(&server, 0, sizeof server);
    memset(&sshuser, 0, sizeof sshuser);
    memset(&cl, 0, sizeof cl);
    memset(&ldap, 0, sizeof ldap);
    memset(&prefs, 0, sizeof prefs);
    memset(&acl, 0, sizeof acl);

    safe_strncpy(field, "c-program", sizeof field);
    if (strcmp(field, "c-program") != 0) return 1;
    if (base64_encode((const unsigned char *)"abc", 3, enc, sizeof enc, &len) != B64_OK || strcmp(enc, "YWJj") != 0)
        return 2;
    if (base64_decode(enc, (uint32_t)strlen(enc), dec, &len) != B64_OK || len != 3 || memcmp(dec, "abc", 3) != 0)
        return 3;
    if (base62(61, b62, 2) != 0 || strcmp(b62, "z") != 0) return 4;
    if (sizeof my_settings.motd != 8192 || sizeof my_bvl.prke != PRIVKEY_LEN) return 5;
    if (sigint_received != 'N') return 6;
    printf("c program ok: %s %s\n", field, BVL_CONF);
    cleanup_n_exit(0, NULL);
}
