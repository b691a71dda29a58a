#!/bin/bash
# Provisions a throwaway gateway installation, the way an installer does it
# with bvkeytool, for the demo and the benchmarks:
#
#   scripts/provision.sh WORK BUILD_DIR
#
#   WORK/db        a throwaway MariaDB server (scripts/dbservers.sh, main only)
#   WORK/bvl.key   installation key record          (bvkeytool init)
#   WORK/bv.ck     key of the configuration values  (bvkeytool init --ck)
#   WORK/bv.conf   configuration file, cver 2, db_pass encrypted
#                                                    (bvkeytool encrypt-config-value)
#   database "gateway": the schema under the prefix bv_, and a settings row
#                  for every global setting, eight of them RSA-encrypted
#                                                    (bvkeytool encrypt-value)
#   WORK/env.sh    exports BRIVANE_CONF, BRIVANE_KEY_FILE, BRIVANE_CK_FILE
#
# Stop the server with: scripts/dbservers.sh stop WORK/db
set -euo pipefail
work=$1
build=$2
root=$(cd "$(dirname "$0")/.." && pwd)
prefix=bv_
kt=$build/bvkeytool

export BRIVANE_KEY_FILE=$work/bvl.key BRIVANE_CK_FILE=$work/bv.ck BRIVANE_CONF=$work/bv.conf
BVDB_SERVERS=main "$root/scripts/dbservers.sh" start "$work/db" >/dev/null
# shellcheck disable=SC1091
. "$work/db/servers.env"

"$kt" init --ck "$BRIVANE_CK_FILE" "$BRIVANE_KEY_FILE" 2>>"$work/provision.log"

enc_conf=$(printf '%s\n' "$BVDB_PASS" | "$kt" encrypt-config-value 2>>"$work/provision.log")
umask 077
cat >"$BRIVANE_CONF" <<EOF
# gateway database (db_pass is an encrypted configuration value)
cver 2
db_host localhost
db_user $BVDB_USER
db_pass $enc_conf
db_name gateway
db_prefix $prefix
db_port $BVDB_MAIN_SOCKET
EOF

sql() { MYSQL_PWD=$BVDB_PASS mariadb --no-defaults --protocol=socket --socket="$BVDB_MAIN_SOCKET" -u"$BVDB_USER" "$@"; }
sql -e "CREATE DATABASE gateway"
sed "s/{prefix}/$prefix/g" "$root/schema/schema.sql" | sql gateway

# Every global setting; the eight secrets are stored RSA-encrypted.
{
  echo "INSERT INTO \`${prefix}settings\` (\`name\`, \`value\`) VALUES"
  sep=""
  row() { printf "%s('%s', '%s')\n" "$sep" "$1" "$2"; sep=","; }
  row timeout 30; row default_ssh_port 22; row log_ssh 1; row encrypt_logs 1
  row shell_access_notify 0; row internal_cmds 1; row cmd_ctrl 1; row cmd_guard 1
  row mexec_concurrency 50; row sec_code_retry 3; row two_factor_auth 0; row googlekey_reuse 0
  row nologin_days 90; row pwexp_days 180; row shell_activity_timeout 3600
  row shell_activity_server 0; row login_fail_notification 1; row change_notifications 1
  row use_dns Y; row hide_server_details N; row duo_email_user N; row user_pass_through N
  row enable_duo Y; row enable_yubikey N; row enable_google_authenticator Y
  row enable_access_keyword N; row security_code_ldap N; row tunnel_allow_all N
  row skip_2fa_saml N; row skip_ldap_user_verify N; row mexeclist_group_menu N
  row web_logout_shell Y; row default_ssh_user admin; row term_title "Demo gateway"
  row web_auth local; row default_lang en_US; row env_vars "LANG=C.UTF-8"
  row motd "Authorised use only."; row nodestate primary
  row sakep "$(printf 'demo-key-pass-%s\n' "$RANDOM" | "$kt" encrypt-value 2>>"$work/provision.log")"
  row sakepo "$(printf 'demo-old-key-pass-%s\n' "$RANDOM" | "$kt" encrypt-value 2>>"$work/provision.log")"
  row eyc "$(printf '12\n' | "$kt" encrypt-value 2>>"$work/provision.log")"
  row eys "$(printf 'demo-yubikey-secret\n' | "$kt" encrypt-value 2>>"$work/provision.log")"
  row edikey "$(printf 'DIDEMO0000000000000\n' | "$kt" encrypt-value 2>>"$work/provision.log")"
  row edskey "$(printf 'demo-duo-secret-key\n' | "$kt" encrypt-value 2>>"$work/provision.log")"
  row edhost "$(printf 'api-demo.duosecurity.example\n' | "$kt" encrypt-value 2>>"$work/provision.log")"
  row edakey "$(printf 'demo-duo-application-key\n' | "$kt" encrypt-value 2>>"$work/provision.log")"
  echo ";"
} | sql gateway

cat >"$work/env.sh" <<EOF
export BRIVANE_CONF=$BRIVANE_CONF
export BRIVANE_KEY_FILE=$BRIVANE_KEY_FILE
export BRIVANE_CK_FILE=$BRIVANE_CK_FILE
EOF
