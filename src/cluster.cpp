// The cluster: its settings, the connection to the peer node's database,
// replication of changes to the peer (run there at once, or queued in
// qlogs), and the host key fingerprints of the nodes and the servers.
//
// Replication is one hook: update_remote is installed as the statement
// helper's replication receiver when the library is loaded, so every
// changing operation that calls bv::replicate(st) reaches it.
#include <mysql.h>
#include <mysqld_error.h>
#include <errmsg.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "brivane/config.h"
#include "brivane/libbvl.h"
#include "brivane/libcrypt.h"
#include "brivane/libgeneral.h"
#include "internal/copy.h"
#include "internal/dbquery.h"
#include "internal/owners.h"
#include "internal/trace.h"

namespace {

// Time-outs of the client library on the peer connection, in seconds.
//  - connect: also bounds the wait for the server's greeting, so a peer
//    that accepts TCP and then never speaks the protocol costs at most this
//    long before the statement is queued (without it the client waits for
//    ever). The same as the probe's CHECK_TIMEOUT.
//  - read and write: one statement of one row on a healthy peer takes
//    milliseconds; a peer that stops answering in the middle costs at most
//    this long per packet.
constexpr unsigned int kPeerConnectTimeout = CHECK_TIMEOUT;
constexpr unsigned int kPeerReadTimeout = 2 * CHECK_TIMEOUT;
constexpr unsigned int kPeerWriteTimeout = 2 * CHECK_TIMEOUT;

// ---- cluster settings ----

#define BV_CLSETTINGS_STATEMENT                                                                                  \
    "SELECT `name`, `value` FROM `%ssettings` AS `settings` WHERE `name`='node_su' OR `name`='timeout' OR "     \
    "`name`='node_ssh_port' OR `name`='local_changes' OR `name`='connected' OR `name`='node_eskp' OR "          \
    "`name`='remote_ip' OR `name`='remote_dbhost' OR `name`='remote_dbport' OR `name`='remote_fp' OR "          \
    "`name`='local_fp'"

struct IntKey {
    const char *name;
    int clsettings::*field;
};
constexpr IntKey kIntKeys[] = {
    {"timeout", &clsettings::timeout},
    {"node_ssh_port", &clsettings::node_ssh_port},
    {"remote_dbport", &clsettings::remote_dbport},
};

struct FlagKey {
    const char *name;
    char clsettings::*field;
};
constexpr FlagKey kFlagKeys[] = {
    {"local_changes", &clsettings::local_changes},
    {"connected", &clsettings::connected},
};

struct TextKey {
    const char *name;
    char *(*field)(clsettings *);
    int size;
};
#define BV_TEXT(member) \
    {#member, [](clsettings *c) { return c->member; }, static_cast<int>(sizeof(clsettings::member))}
const TextKey kTextKeys[] = {
    BV_TEXT(node_su), BV_TEXT(remote_fp), BV_TEXT(local_fp), BV_TEXT(remote_ip), BV_TEXT(remote_dbhost),
};
#undef BV_TEXT

void write_defaults(clsettings *c) {
    c->timeout = 30;
    c->node_ssh_port = 22;
    c->remote_dbport = 3306;
    c->local_changes = 'N';
    c->connected = 'N';
    safe_strncpy(c->node_su, "root", sizeof c->node_su);
    c->remote_ip[0] = '\0';
    c->remote_dbhost[0] = '\0';
    OPENSSL_cleanse(c->node_skeypass, sizeof c->node_skeypass);
    c->remote_fp[0] = '\0';
    c->local_fp[0] = '\0';
}

// The cluster key pass phrase: decrypted through wiped buffers only.
void load_node_eskp(clsettings *c, const char *value) {
    if (value == nullptr || value[0] == '\0') {
        std::fputs("load_clsettings(): node_eskp empty\n", stderr);
        return;
    }
    char cipher[PASSWD_CIPHER_LEN];
    safe_strncpy(cipher, value, sizeof cipher);
    bv::SecretBuf<sizeof c->node_skeypass + 1> plain;
    if (priv_decrypt(cipher, plain.data(), sizeof c->node_skeypass) == -1) {
        std::fputs("ERROR 7210\n", stderr);
        return;
    }
    bv::secret_strncpy(c->node_skeypass, plain.data(), sizeof c->node_skeypass);
}

void handle_row(clsettings *c, const char *name, const char *value) {
    if (std::strcmp(name, "node_eskp") == 0) {
        load_node_eskp(c, value);
        return;
    }
    if (value == nullptr) return;  // a NULL keeps the default
    for (const IntKey &k : kIntKeys) {
        if (std::strcmp(name, k.name) == 0) {
            c->*k.field = std::atoi(value);
            return;
        }
    }
    for (const FlagKey &k : kFlagKeys) {
        if (std::strcmp(name, k.name) == 0) {
            c->*k.field = value[0];
            return;
        }
    }
    for (const TextKey &k : kTextKeys) {
        if (std::strcmp(name, k.name) == 0) {
            safe_strncpy(k.field(c), value, k.size);  // an empty text replaces the default too
            return;
        }
    }
}

// A clsettings record of update_remote's own; the pass phrase it may hold
// is wiped when it goes.
struct ClusterRecord {
    clsettings cl{};
    ~ClusterRecord() { OPENSSL_cleanse(&cl, sizeof cl); }
};

// ---- the peer ----

// A handle of the peer's database, closed when it goes.
struct PeerDb {
    MYSQL mysql{};
    bool open = false;
    ~PeerDb() {
        if (open) mysql_close(&mysql);
    }
};

void set_opt(MYSQL *mysql, enum mysql_option opt, const void *value, const char *line) {
    mysql_options(mysql, opt, value);
    bv::trace("%s", line);
}

// The TLS options of the peer connection. Settings that would make the
// local connection fail only warn here: the peer is still tried.
void set_peer_tls(MYSQL *mysql) {
    const struct config &c = my_config;
    const my_bool on = 1;
    set_opt(mysql, MYSQL_OPT_SSL_ENFORCE, &on, "Set MySQL ssl_enforce\n");
    if (c.ssl_verify == 'y') set_opt(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on, "Set MySQL ssl_verify_server_cert\n");
    const bool key = c.ssl_key[0] != '\0', cert = c.ssl_cert[0] != '\0';
    if (key)
        set_opt(mysql, MYSQL_OPT_SSL_KEY, c.ssl_key, "Set MySQL ssl_key\n");
    else
        bv::trace("Encryption enabled without key\n");
    if (cert)
        set_opt(mysql, MYSQL_OPT_SSL_CERT, c.ssl_cert, "Set MySQL ssl_cert\n");
    else
        bv::trace("Encryption enabled without cert\n");
    if (key != cert) bv::trace("Encryption enabled but key and/or cert not specified");
    if (c.ssl_ca[0]) set_opt(mysql, MYSQL_OPT_SSL_CA, c.ssl_ca, "Set MySQL ssl_ca\n");
    const bool capath = c.ssl_capath[0] != '\0';
    if (capath) set_opt(mysql, MYSQL_OPT_SSL_CAPATH, c.ssl_capath, "Set MySQL ssl_capath\n");
    if (!key && !cert && !capath) bv::trace("Encryption enabled but neither key and cert nor ca specified");
    if (c.ssl_cipher[0]) set_opt(mysql, MYSQL_OPT_SSL_CIPHER, c.ssl_cipher, "Set MySQL ssl_cipher\n");
}

// What became of a statement for the peer.
enum class PeerRun {
    Ran,       // the peer ran it
    Refused,   // the peer answered with an error: reported and dropped
    NoAnswer,  // no answer came: not known to be applied there
};

// Failures after which the peer has not answered for the statement: the
// client's own errors (2000-2999: it could not be sent, the connection was
// lost, the read time-out ran out) and the server's reports that it stopped
// the statement itself (shutting down, connection or statement killed).
bool no_answer(unsigned int err) {
    return (err >= CR_MIN_ERROR && err <= CR_MAX_ERROR) || err == ER_SERVER_SHUTDOWN ||
           err == ER_CONNECTION_KILLED || err == ER_QUERY_INTERRUPTED;
}

PeerRun run_on_peer(PeerDb &peer, const char *query, std::size_t len) {
    if (mysql_real_query(&peer.mysql, query, static_cast<unsigned long>(len)) == 0) {
        // a statement that returns rows: drop them
        if (mysql_field_count(&peer.mysql) > 0) bv::Res drop(mysql_use_result(&peer.mysql));
        return PeerRun::Ran;
    }
    unsigned int err = mysql_errno(&peer.mysql);
    bv::message(stderr, "Remote query failed (%s): Error %d: %s\n", query, static_cast<int>(err),
                mysql_error(&peer.mysql));
    return no_answer(err) ? PeerRun::NoAnswer : PeerRun::Refused;
}

// Appends the statement to the local queue and marks local_changes. Ends
// the process when the local database cannot take it.
void queue_locally(const char *query, std::size_t len, bool already_marked) {
    bv::trace("Remote not updating or cannot connect to remote db\n");
    bv::Db db(0);
    // Sized from the statement itself, for the worst case in which every
    // byte is escaped: a change that ran locally is never refused or cut.
    bv::LongStatement insert(db, "update_remote", std::strlen(bv::prefix()) + 2 * len + 64);
    insert.add("INSERT INTO `%sqlogs` (`qstring`) VALUES ('", bv::prefix());
    insert.escape(query, len);
    insert.add("')");
    if (db.exec(insert) != bv::Status::Ok) db.exit_failed();
    if (already_marked) return;
    bv::Statement flag(db, "update_remote");
    flag.add("UPDATE %ssettings SET `value`='Y' WHERE `name`='local_changes'", bv::prefix());
    if (db.exec(flag) != bv::Status::Ok) db.exit_failed();
}

}  // namespace

// Every changing operation hands its statement over through the statement
// helper; this puts update_remote behind it when the library is loaded.
const bool bv::cluster_replication_installed = [] {
    bv::set_replication(update_remote);
    return true;
}();

extern "C" int load_clsettings(struct clsettings *cl_settings) {
    bv::trace("FUNCTION load_clsettings(*cl_settings)\n");
    write_defaults(cl_settings);

    bv::Db db(1);
    if (!db) {
        std::fputs("load_clsettings(): db connect failed\n", stderr);
        return -1;
    }
    bv::Statement st(db, "load_clsettings");
    st.add(BV_CLSETTINGS_STATEMENT, bv::prefix());
    bv::Rows rows;
    if (db.query(st, rows) != bv::Status::Ok) return -1;  // reported; nothing was read
    while (MYSQL_ROW row = rows.next()) {
        if (row[0] == nullptr) continue;
        handle_row(cl_settings, row[0], row[1]);
    }
    if (db.ended(st, rows) != bv::Status::Ok) {
        // the rows broke off (reported): what was read is not the table, so
        // the record goes back to the defaults
        write_defaults(cl_settings);
        return -1;
    }

    bv::trace(
        "\nCluster Settings:\nnode_ssh_port = %d\ntimeout = %d\nlocal_changes = %c\nconnected = %c\nnode_su = %s\n"
        "remote_ip = %s\nremote_dbhost = %s\nremote_dbport = %d\nremote_fp = %s\nlocal_fp = %s\nnode_skeypass = %s\n",
        cl_settings->node_ssh_port, cl_settings->timeout, cl_settings->local_changes, cl_settings->connected,
        cl_settings->node_su, cl_settings->remote_ip, cl_settings->remote_dbhost, cl_settings->remote_dbport,
        cl_settings->remote_fp, cl_settings->local_fp, bv::kMask);
    return 0;
}

// Connects the caller's handle to the peer's database, after a TCP probe of
// CHECK_TIMEOUT (5) one-second waits. Always over TCP, to remote_dbhost and
// remote_dbport (also for "localhost", and whatever db_socket and db_port
// say), with the local account and database name. The client library's
// time-outs on the handle: connect 5 s (this also bounds the wait for the
// server's greeting, so a peer that accepts and never speaks costs about
// 5 s), read 10 s and write 10 s.
extern "C" int connect_database_remote(MYSQL *mysql, const char *remote_dbhost, int remote_dbport) {
    bv::trace("FUNCTION connect_database_remote(*mysql, remote_dbhost, remote_dbport): %s, %d\n",
              bv::show(remote_dbhost), remote_dbport);
    int probe = -1;
    if (remote_dbhost == nullptr || tcp_connect(&probe, remote_dbhost, remote_dbport, CHECK_TIMEOUT, 1) < 0) {
        bv::message(stderr, "Other node down\n");
        return -1;
    }
    ::close(probe);

    mysql_init(mysql);
    const unsigned int protocol = MYSQL_PROTOCOL_TCP;
    mysql_options(mysql, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_options(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &kPeerConnectTimeout);
    mysql_options(mysql, MYSQL_OPT_READ_TIMEOUT, &kPeerReadTimeout);
    mysql_options(mysql, MYSQL_OPT_WRITE_TIMEOUT, &kPeerWriteTimeout);
    if (my_config.mysql_encrypt == 'y') set_peer_tls(mysql);

    const struct config &c = my_config;
    if (mysql_real_connect(mysql, remote_dbhost, c.db_user, c.db_pass, c.db_name,
                           static_cast<unsigned int>(remote_dbport), nullptr, 0) == nullptr) {
        bv::message(stderr, "Failed to connect to remote database: Error: %s\n", mysql_error(mysql));
        mysql_close(mysql);
        return -1;
    }
    return 0;
}

// Replays a statement that has just run locally on the peer, or queues it.
// The peer connection has the time-outs of connect_database_remote (probe
// 5 s, connect and greeting 5 s, read and write 10 s). A statement that the
// peer answers with an error is reported and dropped. One for which no
// answer came (it could not be sent, the connection broke, the read
// time-out ran out, the peer stopped it while shutting down) is queued like
// one for a peer that cannot be reached: whether the peer applied it cannot
// be known (a server that shuts down finishes some statements in flight and
// stops others, and closes their connections without an answer either
// way), and a change is never dropped unseen. Such a statement may thus
// reach the peer twice, once now and once from the queue; the trace names
// it ("Remote query failed" with a client error number, then the queueing).
// The statement is taken whole, whatever its length; the queue stores it
// byte for byte.
extern "C" void update_remote(const char *query) {
    bv::trace("FUNCTION update_remote(query): %s\n", bv::show(query));
    if (query == nullptr) return;  // nothing to replicate
    const std::size_t len = std::strlen(query);

    ClusterRecord rec;
    load_clsettings(&rec.cl);  // a failed load leaves remote_ip empty
    const clsettings &cl = rec.cl;
    if (cl.remote_ip[0] == '\0') {
        std::fputs("Cannot get remote_ip\n", stderr);
        return;
    }

    if (cl.connected == 'Y' && cl.local_changes != 'Y') {
        PeerDb peer;
        if (connect_database_remote(&peer.mysql, cl.remote_dbhost, cl.remote_dbport) == 0) {
            peer.open = true;
            switch (run_on_peer(peer, query, len)) {
            case PeerRun::Ran:
                bv::trace("Updated remote db\n");
                return;
            case PeerRun::Refused:
                return;
            case PeerRun::NoAnswer:
                break;
            }
        }
    }
    queue_locally(query, len, cl.local_changes == 'Y');
}

namespace {

// add_local_fingerprint and add_remote_fingerprint: one settings row each.
int store_node_fingerprint(const char *op, const char *row, const char *fingerprint) {
    bv::Db db(1);
    if (!db) return -1;
    bv::Statement st(db, op);
    st.add("UPDATE `%ssettings` SET `value`='", bv::prefix());
    st.escape(fingerprint);
    st.add("' WHERE `name`='%s'", row);
    if (db.exec(st) != bv::Status::Ok) return -1;  // reported
    return 0;
}

}  // namespace

extern "C" int add_local_fingerprint(const char *fingerprint) {
    bv::trace("FUNCTION add_local_fingerprint(fingerprint): %s\n", bv::show(fingerprint));
    return store_node_fingerprint("add_local_fingerprint", "local_fp", fingerprint);
}

extern "C" int add_remote_fingerprint(const char *fingerprint) {
    bv::trace("FUNCTION add_remote_fingerprint(fingerprint): %s\n", bv::show(fingerprint));
    return store_node_fingerprint("add_remote_fingerprint", "remote_fp", fingerprint);
}

extern "C" void add_fingerprint(const SERVER *server, const char *fingerprint) {
    bv::trace("FUNCTION add_fingerprint(server, fingerprint): %s, %s\n", server->name, bv::show(fingerprint));
    bv::Db db(0);
    bv::Statement st(db, "add_fingerprint");
    st.add("UPDATE `%sservers` SET `fingerprint`='", bv::prefix());
    st.escape(fingerprint);
    st.add("' WHERE `id`='%d'", server->id);
    if (db.exec(st) != bv::Status::Ok) db.exit_failed();
    db.close();
    bv::replicate(st);
}
