/*
 * defines.h - capacities and constants shared by the gateway's programs.
 *
 * Conventions of the whole library (stated once here):
 *  - Every text field is a zero-terminated byte array of fixed capacity; a
 *    size argument is always the full capacity, terminator included.
 *  - Operations return an int: 0, a count or a length on success, negative
 *    codes on failure. Operations that cannot go on end the process through
 *    cleanup_n_exit().
 *  - Every operation writes a trace of its steps to standard error; secrets
 *    never appear in it (a fixed mask stands in their place).
 */
#ifndef BRIVANE_DEFINES_H
#define BRIVANE_DEFINES_H

#define USERNAME_LEN 33
#define PASSWD_LEN 257
#define SNAME_LEN 101
#define IPADDR_LEN 46
#define FINGERPRINT_LEN 41
#define SALT_LEN 40
#define KEYPASS_LEN 40
#define PUBKEY_LEN 2048
#define PRIVKEY_LEN 8192
#define SSHKEY_LEN 8192
#define PASSWD_CIPHER_LEN 4096
#define PASSWD_HASH_LEN 129
#define CIPHER_BIN_LEN 2048
#define DCHUNK_LEN 256
#define COMMENT_LEN 1024
#define URL_LEN 512
#define FS_PATH_LEN 256
#define QUERY_LEN 41000
#define WHERE_LEN 30100
#define REGEX_LEN 4096
#define SSH_IP_LEN 51
#define SSH_PORT_LEN 6
#define CONF_FILE_MAX 8192

#define HASH_ROUNDS 2
#define CRYPT_VALID "$./abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"

#define DEFAULT_TIMEOUT 30
#define DEFAULT_PORT 22
#define DEFAULT_USER ""
#define DEFAULT_SEC_RETRIES 2
#define DEFAULT_TERMINALEMU "vt102"

#endif
