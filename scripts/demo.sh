#!/bin/bash
# The main job on a sample installation: installs what is missing, builds,
# provisions a throwaway gateway installation (MariaDB server, key record,
# configuration with an encrypted database password, the schema, global
# settings with encrypted secrets; see scripts/provision.sh), records a sample
# session log the way the gateway does, and decrypts it with bvlogdecrypt
# through its full start-up. The server is stopped on every exit.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
sh scripts/packages.sh
echo "== build =="
cmake -S "$root" -B "$root/build/normal" -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS=-g -DCMAKE_CXX_FLAGS=-g >/dev/null
cmake --build "$root/build/normal" -j "$(nproc)" --target bvlogdecrypt bvkeytool >/dev/null
bin=$root/build/normal

work=$(mktemp -d)
trap '"$root/scripts/dbservers.sh" stop "$work/db"; rm -rf "$work"' EXIT

echo "== provision a throwaway installation in $work =="
scripts/provision.sh "$work" "$bin"
# shellcheck disable=SC1091
. "$work/env.sh"
echo "configuration file (db_pass is encrypted with the key $BRIVANE_CK_FILE):"
sed 's/^\(db_pass \).*/\1<encrypted configuration value>/' "$BRIVANE_CONF" | sed 's/^/  /'

cat > "$work/session.txt" <<'LOG'
admin@web01:~$ uptime
 10:42:01 up 12 days,  3:04,  1 user,  load average: 0.08, 0.03, 0.01
admin@web01:~$ sudo systemctl restart nginx
admin@web01:~$ exit
LOG
"$bin/bvkeytool" encrypt-log "$work/session.txt" "$work/session.log" 2>>"$work/provision.log"
echo "== recorded log (encrypted, first bytes) =="
od -An -c -N 48 "$work/session.log"

echo "== bvlogdecrypt $work/session.log =="
start=$(date +%s%N)
"$bin/bvlogdecrypt" "$work/session.log" 2>"$work/trace"
end=$(date +%s%N)
echo "== start-up as the trace shows it (standard error, secrets masked) =="
grep -E '^(FUNCTION (read_config|load_bvl|connect_database|load_settings|priv_decrypt)|db_pass = |ssh_keypass = |ssh_oldkeypass = |sec_code_retry = |term_title = |motd = |nodestate = |EVP_BytesToKey)' "$work/trace" \
  | uniq -c | sed 's/^ */  /'
echo "== bvlogdecrypt took $(( (end - start) / 1000000 )) ms, status 0 =="
