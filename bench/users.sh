#!/bin/bash
# Benchmark (not a test): two account operations against the floors of this
# design.
#
#   bench/users.sh [BUILD_DIR] [SEC_ITERATIONS] [SCT_ITERATIONS]
#                                        # defaults: build/normal 200 200
#
# 1. verify_sec_code() on a stored code made by mkpasswd -m sha-512 over the
#    salted SHA-1 (bench/users_calls.c, a C program linking the library,
#    trace to /dev/null), against bench/users_floor.c: the same SHA-1 and
#    crypt_r on the same string with libxcrypt and OpenSSL alone.
#    Goal: within 1.1.
# 2. update_sct() with the cluster peer up: the local statement, then the
#    replication to the peer, against the floor of one local statement plus
#    the replication floor (read the cluster rows, probe the peer's port,
#    connect to the peer's database, the same statement, close), with the
#    client library alone. Goal: within 1.2.
#
# Three alternating batches of ITERATIONS calls each; the medians and the
# ratio library/floor. BUILD_DIR defaults to build/normal.
set -euo pipefail
cd "$(dirname "$0")/.."
sec_iters=${2:-200}
sct_iters=${3:-200}
# shellcheck source=bench/env.sh
. bench/env.sh
bench_db_start "${1:-build/normal}"

bench_cc_lib bench/users_calls.c "$work/calls"
bench_cc bench/users_floor.c "$work/floor" libmariadb openssl libcrypt

# ---- 1. verify_sec_code ----
salt=$(sed -n 's/^sslt //p' "$BRIVANE_KEY_FILE")
code=83726194
hash=$(printf '%s%s' "$salt" "$code" | sha1sum | cut -c1-40)
stored=$(mkpasswd -m sha-512 "$hash")
export BENCH_SALT=$salt
"$work/calls" sec 3 "$stored" "$code" >/dev/null 2>&1 || { echo "verify_sec_code does not verify the stored code" >&2; exit 1; }
"$work/floor" sec 3 "$stored" "$code" >/dev/null
: >"$work/lib"; : >"$work/flo"
for _ in 1 2 3; do
  "$work/calls" sec "$sec_iters" "$stored" "$code" 2>/dev/null >>"$work/lib"
  "$work/floor" sec "$sec_iters" "$stored" "$code" >>"$work/flo"
done
bench_ratio "verify_sec_code (sha-512 crypt)" "$sec_iters" "$work/lib" "$work/flo"

# ---- 2. update_sct with the peer up ----
bench_peer
for q in sql "psql gateway"; do
  $q -e "INSERT INTO bv_users (id, username) VALUES (1, 'bench')"
done

# The floor runs the library's own statements, taken from its trace.
"$work/calls" sct 2 >/dev/null 2>"$work/trace"
grep -q '^Updated remote db$' "$work/trace" || { echo "update_sct did not reach the peer:" >&2; tail -20 "$work/trace" >&2; exit 1; }
update=$(sed -n 's/^update_sct(): Query: //p' "$work/trace" | head -1 | sed "s/\`priv\`='[0-9]*'/\`priv\`='%d'/")
cluster=$(sed -n 's/^load_clsettings(): Query: //p' "$work/trace" | head -1)
[ -n "$update" ] && [ -n "$cluster" ] || { echo "no statements in the trace" >&2; exit 1; }
[ "$(sql -N -e "SELECT COUNT(*) FROM bv_qlogs")" = 0 ] || { echo "statements were queued, not replayed" >&2; exit 1; }
export BENCH_UPDATE=$update BENCH_CLUSTER=$cluster BENCH_PEER_PORT=$peer_port
"$work/floor" sct 20 >/dev/null
"$work/calls" sct 20 >/dev/null 2>&1
: >"$work/lib"; : >"$work/flo"
for _ in 1 2 3; do
  "$work/calls" sct "$sct_iters" 2>/dev/null >>"$work/lib"
  "$work/floor" sct "$sct_iters" >>"$work/flo"
done
bench_ratio "update_sct replicated to a live peer" "$sct_iters" "$work/lib" "$work/flo"
[ "$(sql -N -e "SELECT COUNT(*) FROM bv_qlogs")" = 0 ] || { echo "statements were queued during the run" >&2; exit 1; }
