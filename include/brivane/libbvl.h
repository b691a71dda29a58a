/*
 * libbvl.h - the records of the gateway and the operations of the libbvl
 * unit: fatal exit, configuration, installation key record, database
 * connection and settings loaders, cluster replication, networking, access
 * control, the server directory, account state and the authentication log,
 * activity records and SSH helpers.
 *
 * A program that links the library defines the five process-wide objects
 * declared at the end of this header (my_config, my_bvl, my_settings,
 * my_user and sigint_received); the library only refers to them. The
 * records start zeroed and sigint_received starts as 'N'.
 */
#ifndef BRIVANE_LIBBVL_H
#define BRIVANE_LIBBVL_H

#include <regex.h>
#include <signal.h>
#include <sys/types.h>
#include <time.h>

#include <mysql.h>
#include <libssh2.h>

#include "defines.h"

#ifdef __cplusplus
extern "C" {
#endif
/* Everything declared here is the library's exported interface. */
#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

/* How to reach the gateway database (the configuration file). */
struct config {
    char db_host[101];
    char db_user[33];
    char db_pass[257];
    char db_name[101];
    char db_prefix[11];
    char db_socket[256];
    char ssl_key[256];
    char ssl_cert[256];
    char ssl_ca[256];
    char ssl_capath[256];
    char ssl_cipher[256];
    char ssl_verify;
    char mysql_encrypt;
    unsigned int db_port;
    unsigned int cver;
    unsigned int cookie_expiration;
};

/* The installation key record. */
struct bvl {
    char sslt[SALT_LEN];
    char pslt[SALT_LEN];
    char pbke[PUBKEY_LEN];
    char prke[PRIVKEY_LEN];
    char kp[KEYPASS_LEN];
};

/* Global settings. */
typedef struct settings {
    int timeout;
    int default_ssh_port;
    int log_ssh;
    int encrypt_logs;
    int shell_access_notify;
    int internal_cmds;
    int cmd_ctrl;
    int cmd_guard;
    int sec_code_retry;
    int two_factor_auth;
    int googlekey_reuse;
    int mexec_history;
    int mexec_concurrency;
    int nologin_days;
    int eyc;
    int pwexp_days;
    int shell_activity_timeout;
    int shell_activity_server;
    int login_fail_notification;
    int change_notifications;
    char use_dns;
    char skip_group_menu;
    char hide_server_details;
    char duo_use_email;
    char user_pass_through;
    char enable_duo;
    char enable_yubikey;
    char enable_google_authenticator;
    char enable_access_keyword;
    char security_code_ldap;
    char tunnel_allow_all;
    char skip_2fa_saml;
    char skip_ldap_user_verify;
    char mexeclist_group_menu;
    char web_logout_shell;
    char default_ssh_user[33];
    char ssh_keypass[257];
    char ssh_oldkeypass[257];
    char term_title[80];
    char web_auth[11];
    char default_lang[11];
    char env_vars[1024];
    char eys[258];
    char duo_ikey[258];
    char duo_skey[258];
    char duo_apihost[513];
    char duo_progname[258];
    char motd[8192];
    char nodestate[11];
} SETTINGS;

/* LDAP directory settings. */
struct ldapsettings {
    int id;
    int timeout;
    char starttls;
    char name[128];
    char uris[1024];
    char binddn[256];
    char bindpass[256];
    char basedn[256];
    char filter[256];
    char uidattr[80];
};

/* Cluster settings. */
struct clsettings {
    int timeout;
    int node_ssh_port;
    int remote_dbport;
    char local_changes;
    char connected;
    char node_su[33];
    char remote_ip[46];
    char remote_dbhost[101];
    char node_skeypass[257];
    char remote_fp[41];
    char local_fp[41];
};

/* A user's preferences of the login shell. */
struct preferences {
    int mexec_history;
    int default_group_id;
    char skip_group_menu;
    char default_group_type;
    char default_menu_mode;
    char key_refresh;
    char key_group_menu;
    char key_help;
    char key_mexec_parallel;
    char key_mexec_interactive;
    char key_mcopy;
    char key_rcopy;
    char key_menu_mode;
    char key_prev_menu;
    char key_about;
    char key_exit;
    char key_authkey;
    char key_domain;
    char key_create_tunnel;
    char show_custom_fields_bvsh;
    char terminal_emulation[20];
    char lang[11];
};

/* A user's access rights, one 'Y'/'N' flag each. */
struct acl {
    char bvsh;
    char scp;
    char sftp;
    char mosh;
    char view_serverdet;
    char view_encrypted_fields;
    char view_password;
    char view_privatekey_passphrase;
    char allow_mexec;
    char allow_ssh_tunnel;
    char supergroups;
    char view_ip;
};

/* One managed server. */
typedef struct server {
    int id;
    int host_id;
    int port;
    int group_id;
    int ssh_private_key_id;
    int ssh_user_injected;
    char hostnode;
    char ignore_subssh;
    char name[101];
    char password[257];
    char actual_password[257];
    char keep_password;
    char ssh_private_key[SSHKEY_LEN];
    char ssh_private_key_passphrase[257];
    char ip_address[IPADDR_LEN];
    char tunnel_host[101];
    char enable_ssh;
    char user[USERNAME_LEN];
    char actual_user[33];
    char switch_user[33];
    char switch_pass[257];
    char switch_sudo;
    char prompt1[51];
    char prompt2[51];
    char prompt3[51];
    char group[101];
    char description[101];
    char rackid[21];
    char machineid[21];
    char comments[1024];
    char desc[129];
    char fingerprint[FINGERPRINT_LEN];
    char addl_ips[1024];
    char use_dns;
    char cpurl[URL_LEN];
    char onhost[101];
    char datacenter[21];
} SERVER;

/* A shared SSH account of the managed servers. */
typedef struct ssh_user {
    int id;
    char unmanaged;
    char username[USERNAME_LEN];
    char password[257];
    char ssh_private_key[SSHKEY_LEN];
    char ssh_passphrase[257];
} SSHUSER;

/* A gateway user. */
typedef struct user {
    int id;
    int ldap_id;
    int group_id;
    int ssh_user_id;
    int sct;
    int status;
    int change_pw;
    int jail;
    int commandgroup_id;
    int last_tfa;
    char command_guard_type;
    char ip_enable;
    char user_pass_through;
    char force_tfa;
    char epw[257];
    char ssh_private_key[SSHKEY_LEN];
    char ssh_passphrase[257];
    char email[257];
    char esc[1025];
    char eak[4097];
    char egs[4097];
    char eyk[4097];
    char eyk2[4097];
    char saml_auth[4097];
    char ews[4097];
    char gac_last[1025];
    char last_login_from[IPADDR_LEN];
    int set_duo;
    time_t expire_ts;
    time_t gac_ts;
    time_t last_activity;
    time_t lpwc_ts;
} USER;

/* ---- fatal exit ---- */

/* Resets the terminal and prints message (or, with status 1 and no message,
 * the general error notice), then the terminal-title reset. */
void cleanup(int status, const char *message);
/* cleanup(), then exit(status). */
void cleanup_n_exit(int status, const char *message) __attribute__((noreturn));
/* Prints the OpenSSL error queue and ends with "Cipher context error". */
void handleCipherContextErrors(void) __attribute__((noreturn));

/* ---- configuration ---- */

/* Reads the configuration file into my_config: 0, -1 unreadable, -2 the
 * database account is incomplete. */
int read_config(void);
/* Decrypts an encrypted configuration value into dest (see the header of
 * the configuration tool for the format): the plain length or a negative
 * code. Cipher failures end the process. */
int conf_decrypt(char *dest, const char *cipher);
/* AES-128-CBC decryption with PKCS #7 padding; ends the process on failure. */
int decrypt(const unsigned char *ciphertext, int ciphertext_len, const unsigned char *key,
            const unsigned char *iv, unsigned char *plaintext);

/* ---- installation key record ---- */

/* Loads the installation key record into my_bvl; ends the process when it
 * cannot be provided. */
void load_bvl(void);

/* ---- database ---- */

/* Connects the caller's handle with my_config. ret 0: a failure ends the
 * process; otherwise it returns -1 (the handle is then released). */
int connect_database(MYSQL *mysql, int ret);
/* Loads the global settings; ends the process on database failures. */
void load_settings(SETTINGS *bvl_settings);

/* Loads the LDAP directory id (> 0, if active) or, for id <= 0, the active
 * directory of the lowest rank; id stays 0 when none is found. name is not
 * reset. Ends the process on database failures. */
void load_ldapsettings(struct ldapsettings *ldapsettings, int id);
/* Loads the cluster settings over their defaults: 0, or -1 (the record then
 * holds exactly the defaults) when the database cannot be read. */
int load_clsettings(struct clsettings *cl_settings);
/* Loads a user's preferences over their defaults; ends the process on
 * database failures. */
void load_preferences(struct preferences *my_preferences, int user_id);

/* ---- cluster replication and host key fingerprints ---- */

/* Probes the peer (CHECK_TIMEOUT seconds) and connects the caller's handle
 * to the peer's database over TCP with the local account: 0 (the caller
 * closes the handle) or -1 (nothing to close). Never ends the process. */
int connect_database_remote(MYSQL *mysql, const char *remote_dbhost, int remote_dbport);
/* Replays a statement that has just run locally on the cluster peer, or
 * queues it in qlogs and marks local_changes. Ends the process only when the
 * local queue cannot be written. A peer that is only half alive cannot hold
 * the caller for long: the probe waits CHECK_TIMEOUT (5) seconds; the peer
 * connection has the client library's connect time-out of 5 seconds (the
 * whole log-in: a peer that accepts and never speaks, or greets and then
 * stalls, costs at most that) and read and write time-outs of 10 seconds
 * (a peer that stops answering during the statement); then the statement
 * is queued. */
void update_remote(const char *query);
/* Store this node's / the peer's host key fingerprint: 0, or -1. Not
 * replicated. */
int add_local_fingerprint(const char *fingerprint);
int add_remote_fingerprint(const char *fingerprint);
/* Stores a server's host key fingerprint (by server->id) and replicates it;
 * ends the process on database failures. */
void add_fingerprint(const SERVER *server, const char *fingerprint);

/* ---- access control ---- */

/* Sets the flags of my_acl from the grants of my_user's group, then of
 * my_user; flags without a grant keep their value. Ends the process on
 * database failures. */
void load_acl(struct acl *my_acl);
/* Decodes and compiles the regular expressions of a command group into
 * preg[] and copies its hashes into new texts in hashes[] (both arrays of
 * MAX_REGEX entries): 0, or 1 when a pattern was left out. With
 * settings->cmd_guard 2 a bad pattern ends the process. */
int load_cmd_guard_rules(int commandgroup_id, const SETTINGS *settings, regex_t *preg, int *rule_count,
                         char **hashes, int *hash_count);
/* Release what load_cmd_guard_rules filled. */
void free_regex(int count, regex_t *preg);
void free_hashes(int count, char **hashes);

/* ---- server directory ---- */

/* Fills server (by server->id) with its details and decrypted secrets; full
 * 'Y' adds the display details, 'C' the connection address: 0, or -1 when
 * the server (with a main address) does not exist. */
int load_server_details(SERVER *server, char full, const SETTINGS *settings);
/* Writes the SQL condition of the servers my_user may reach (size bytes
 * with the terminator; callers pass WHERE_LEN). */
void get_accessible_servers_query(char *where, int size);
/* Finds a server my_user may reach by one of its addresses: 1 found, 0 no
 * such address, -1 shared or not reachable, -2 a statement failed. */
int get_server_by_ip(SERVER *server, const char *ipaddr);
/* Finds a server my_user may reach by name: 1 found, -1 none, -2 a
 * statement failed. */
int get_server_by_name(SERVER *server, const char *name);
/* Loads a shared SSH user by id (id >= 0) or by name (id < 0): 0, or -1. */
int load_ssh_user(SSHUSER *user, int id, const char *name);

/* ---- account state and authentication log (replicated) ---- */

/* Returns only when the account of user->id is active; otherwise ends the
 * process with the suspended message. */
void user_check(const USER *user);
void suspend_user(const USER *user, const char *msg);
void update_sct(int sct, int user_id);
void update_last_login(const char *remote_ip, int user_id);
void update_last_activity(int user_id);
/* Writes one authlogs row from the details given (0 / NULL leave a column
 * out) and replays it unless skip_remote_update is 1. Ends the process only
 * when the database cannot be reached. */
void log_auth(uid_t uid, const char *username, int user_id, int usergroup_id, const char *email, const char *type,
              const char *status, const char *reason, const char *mode, const char *client_addr,
              const char *server_addr, const char *node, const char *nodestate, unsigned int skip_remote_update);

/* ---- activity records (not replicated) ---- */

/* Creating operations return the new row's id, 0 on failure; updating
 * operations ignore an id of 0 (end_sshlog runs anyway). A database that
 * cannot be reached ends the process (add_binlog returns -1 instead). */
my_ulonglong add_gwactivity(int uid, const char *ssh_remote_ip, const char *ssh_remote_port,
                            const char *ssh_local_ip, const char *ssh_local_port);
void update_gwactivity_userstatus(my_ulonglong id, int user_id, const char *status);
void update_gwactivity_idle(my_ulonglong id, int idle);
void update_gwactivity_remote(my_ulonglong id, int remote_time);
my_ulonglong add_serveractivity(my_ulonglong gwactivity_id, int user_id, int server_id, const char *type);
void update_serveractivity_status(my_ulonglong id, const char *status);
void update_serveractivity_idle(my_ulonglong id, int input_idle, int output_idle);
my_ulonglong add_scplog(my_ulonglong gwactivity_id, int user_id, int src_server_id, int dst_server_id,
                        const char *src_file, const char *dst_file, unsigned long bytes);
void update_scplog(my_ulonglong id, const char *status);
void update_scplog_bytes(my_ulonglong id, unsigned long bytes);
my_ulonglong begin_sshlog(my_ulonglong serveractivity_id, int user_id, int server_id, const char *ssh_user,
                          const char *type, const char *file, int encryption, const char *mexecid);
void end_sshlog(my_ulonglong log_id);
int add_binlog(const char *object, const char *action, const char *param);

/* ---- networking ---- */

/* Resolves hostname into the text form of its first address: 0, -1 the
 * name does not resolve, -2 no address, -3 the address does not fit. */
int bv_resolve(const char *hostname, int ai_family, int size, char *ip_addr);
/* Connects to host:port trying every address; with timeout > 0 waits in
 * one-second steps that SIGINT can break. 0, -1, -2, -3 (interrupted), -5. */
int tcp_connect(int *sockfd, const char *host, int port, int timeout, int ret);
void enable_sigint(void);
void sigint_handler(int signum);
void disable_sigint(void);

/* ---- SSH helpers ---- */

/* Reads the key blob of an SSH public key file into a new buffer that the
 * caller releases with free(). */
int file_read_sshpublickey(unsigned char **pubkeydata, unsigned long *pubkeydata_len, const char *pubkeyfile);
/* Reads "type base64" of an SSH public key file, without the comment. */
int file_read_sshpublickey_text(char *pubkeystr, int pubkeystr_size, const char *pubkeyfile);
/* Writes the whole buffer to the channel; -1 on error. */
int ssh_channel_write(LIBSSH2_CHANNEL *channel, const char *buf_ptr, int i);
/* Writes the whole buffer to the descriptor; -1 on error. */
int fd_write(int fd, const char *buf_ptr, int i);

/* ---- encodings ---- */

/* Writes number_to_convert in base 62 (at most len - 1 digits): 0, 1 bad
 * len, 2 the number does not fit a len of 1. */
int base62(long number_to_convert, char *converted, int len);

/* ---- process-wide objects, defined by each program ---- */
extern struct config my_config;
extern struct bvl my_bvl;
extern SETTINGS my_settings;
extern USER my_user;
/* 'Y' once SIGINT has arrived while sigint_handler is installed, else 'N'. */
extern volatile sig_atomic_t sigint_received;

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif
#ifdef __cplusplus
}
#endif
#endif
