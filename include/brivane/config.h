/*
 * config.h - installation paths, time-outs and limits.
 *
 * For tests and demonstrations some paths can be redirected by environment
 * variables, read with secure_getenv() (so they are ignored in set-uid and
 * set-gid programs): BRIVANE_CONF, BRIVANE_KEY_FILE, BRIVANE_CK_FILE and
 * BRIVANE_LANG_DIR.
 */
#ifndef BRIVANE_CONFIG_H
#define BRIVANE_CONFIG_H

/* configuration file */
#define BVL_CONF "/usr/local/etc/brivane/bv.conf"
/* installation key record */
#define BVL_KEY_FILE "/usr/local/etc/brivane/bvl.key"
/* key of the encrypted configuration values */
#define BVL_CK_FILE "/usr/local/etc/brivane/bv.ck"

/* where the gateway keeps its session logs */
#define SSH_LOG_DIR "/var/log/brivane"

/* the gateway's own SSH keys */
#define SSH_PUBKEY_FILE "/usr/local/etc/brivane/id_key.pub"
#define SSH_PUBKEY_OLD "/usr/local/etc/brivane/id_key_old.pub"
#define CLSSH_PUBKEY_FILE "/usr/local/etc/brivane/id_clkey.pub"
#define SSH_PRIVKEY_FILE "/usr/local/etc/brivane/id_key"
#define SSH_PRIVKEY_OLD "/usr/local/etc/brivane/id_key_old"
#define CLSSH_PRIVKEY_FILE "/usr/local/etc/brivane/id_clkey"

/* seconds the cluster peer gets to answer a connection probe */
#define CHECK_TIMEOUT 5
/* room of the command guard arrays */
#define MAX_REGEX 128

#endif
