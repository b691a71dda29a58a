// The LDAP directory settings: one row of the ldap table, its connection
// data RSA-encrypted, read into an ldapsettings record.
#include <cstdio>
#include <cstdlib>

#include "brivane/defines.h"
#include "brivane/libbvl.h"
#include "brivane/libcrypt.h"
#include "brivane/libgeneral.h"
#include "internal/copy.h"
#include "internal/dbquery.h"
#include "internal/owners.h"
#include "internal/trace.h"

namespace {

#define BV_LDAP_COLUMNS \
    "SELECT `id`, `name`, `timeout`, `starttls`, `uris`, `binddn`, `bindpass`, `basedn`, `filter`, `uidattr` "
#define BV_LDAP_BY_ID BV_LDAP_COLUMNS "FROM `%sldap` AS `ldap` WHERE `id` = '%d' AND `active` = 'Y'"
#define BV_LDAP_FIRST_ACTIVE BV_LDAP_COLUMNS "FROM `%sldap` AS `ldap` WHERE `active` = 'Y' ORDER BY `rank` ASC limit 1"

// Column positions of the statement.
enum Column { kId, kName, kTimeout, kStarttls, kUris, kBinddn, kBindpass, kBasedn, kFilter, kUidattr };

// The stored cipher text is cut to this many characters less one; a longer
// value then no longer decrypts and is reported like any undecryptable one.
constexpr int kCipherLen = 1024;
// Room priv_decrypt gets for the plain text of any of the five columns.
constexpr unsigned int kPlainLen = 1024;

// An encrypted column, in the order the columns are decrypted.
struct SecretColumn {
    Column column;
    char *(*field)(ldapsettings *);
    int size;  // the field's capacity: the copy keeps size - 1 characters
    const char *error_line;
    const char *failed_line;
    const char *empty_line;
};
#define BV_SECRET(col, member, code, failed, empty)                                             \
    {col, [](ldapsettings *l) { return l->member; }, static_cast<int>(sizeof(ldapsettings::member)), \
     "ERROR " code "\n", "load_ldapsettings(): " failed " decrypt failed\n", "load_ldapsettings(): " empty " empty\n"}
const SecretColumn kSecretColumns[] = {
    BV_SECRET(kUris, uris, "7310", "URIs", "ldap_uris"),
    BV_SECRET(kBinddn, binddn, "7320", "binddn", "ldap_binddn"),
    BV_SECRET(kBindpass, bindpass, "7330", "bindpass", "ldap_bindpass"),
    BV_SECRET(kBasedn, basedn, "7340", "basedn", "ldap_basedn"),
    BV_SECRET(kFilter, filter, "7350", "filter", "ldap_filter"),
};
#undef BV_SECRET

// Everything but name, which keeps what the caller had in it.
void write_defaults(ldapsettings *l) {
    l->id = 0;
    l->timeout = 10;
    l->starttls = 'N';
    for (const SecretColumn &c : kSecretColumns) bv::secret_strncpy(c.field(l), "", c.size);
    safe_strncpy(l->uidattr, "", sizeof l->uidattr);
}

bool present(const char *v) { return v != nullptr && v[0] != '\0'; }

// Decrypts one column into its field; the plain text only ever lies in
// wiped buffers and reaches the field through the secret copy.
void load_secret(ldapsettings *l, const SecretColumn &c, const char *value) {
    if (!present(value)) {
        std::fputs(c.empty_line, stderr);
        return;
    }
    char cipher[kCipherLen];
    safe_strncpy(cipher, value, sizeof cipher);
    bv::SecretBuf<kPlainLen> plain;
    if (priv_decrypt(cipher, plain.data(), kPlainLen) == -1) {
        std::fputs(c.error_line, stderr);
        std::fputs(c.failed_line, stderr);
        return;
    }
    bv::secret_strncpy(c.field(l), plain.data(), c.size);
}

void fill(ldapsettings *l, MYSQL_ROW row) {
    if (present(row[kId])) l->id = std::atoi(row[kId]);
    if (present(row[kName])) safe_strncpy(l->name, row[kName], sizeof l->name);
    if (present(row[kTimeout])) l->timeout = std::atoi(row[kTimeout]);
    if (present(row[kStarttls])) l->starttls = row[kStarttls][0];
    for (const SecretColumn &c : kSecretColumns) load_secret(l, c, row[c.column]);
    if (present(row[kUidattr])) safe_strncpy(l->uidattr, row[kUidattr], sizeof l->uidattr);
}

// Every decrypted column shows the mask: the directory's address, accounts
// and search data are as confidential as its password.
void trace_summary(const ldapsettings *l) {
    bv::trace(
        "\nLDAP Settings:\nid = %d\nname = %s\ntimeout = %d\nstarttls = %c\nuris = %s\nbinddn = %s\n"
        "bindpass = %s\nbasedn = %s\nfilter = %s\nuidattr = %s\n\n",
        l->id, l->name, l->timeout, l->starttls, bv::kMask, bv::kMask, bv::kMask, bv::kMask, bv::kMask, l->uidattr);
}

}  // namespace

extern "C" void load_ldapsettings(struct ldapsettings *ldapsettings, int id) {
    bv::trace("FUNCTION load_ldapsettings(*ldapsettings)\n");
    write_defaults(ldapsettings);

    bv::Db db(0);
    bv::Statement st(db, "load_ldapsettings");
    if (id > 0)
        st.add(BV_LDAP_BY_ID, bv::prefix(), id);
    else
        st.add(BV_LDAP_FIRST_ACTIVE, bv::prefix());
    bv::Rows rows;
    switch (db.query(st, rows, bv::Report::Caller)) {
    case bv::Status::Ok:
        break;
    case bv::Status::Refused:
    case bv::Status::QueryFailed:
        std::fprintf(stderr, "load_ldapsettings(): Query failed (%s): Error: %s\n", st.text(), db.error());
        db.exit_failed();
    case bv::Status::ResultFailed:
        std::fprintf(stderr, "load_ldapsettings(): Result failed: Error: %s\n", db.error());
        db.exit_failed();
    }

    MYSQL_ROW row = rows.next();
    if (row == nullptr && db.ended(st, rows, bv::Report::Caller) != bv::Status::Ok) {  // the row broke off
        std::fprintf(stderr, "load_ldapsettings(): Result failed: Error: %s\n", db.error());
        db.exit_failed();
    }
    if (row == nullptr) {
        std::fputs("load_ldapsettings(): No active LDAP\n", stderr);
        return;  // the result (with any further rows) and the connection go with their owners
    }
    fill(ldapsettings, row);
    trace_summary(ldapsettings);
}
