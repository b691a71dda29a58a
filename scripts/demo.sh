#!/bin/bash
# The main job on a sample: installs what is missing, builds, creates a
# throwaway installation key record, records a sample session log the way
# the gateway does, and decrypts it with bvlogdecrypt.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
sh scripts/packages.sh
cmake -S "$root" -B "$root/build/normal" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build/normal" -j "$(nproc)" --target bvlogdecrypt bvkeytool >/dev/null
bin=$root/build/normal

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export BRIVANE_KEY_FILE=$work/bvl.key
"$bin/bvkeytool" init "$BRIVANE_KEY_FILE"

cat > "$work/session.txt" <<'LOG'
admin@web01:~$ uptime
 10:42:01 up 12 days,  3:04,  1 user,  load average: 0.08, 0.03, 0.01
admin@web01:~$ sudo systemctl restart nginx
admin@web01:~$ exit
LOG
"$bin/bvkeytool" encrypt-log "$work/session.txt" "$work/session.log"
echo "== recorded log (encrypted, first bytes) =="
od -An -c -N 48 "$work/session.log"
echo "== bvlogdecrypt $work/session.log =="
"$bin/bvlogdecrypt" "$work/session.log" 2>"$work/trace"
