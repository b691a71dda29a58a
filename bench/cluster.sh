#!/bin/bash
# Benchmark (not a test): replication of one change to the cluster peer.
#
#   bench/cluster.sh [BUILD_DIR] [ITERATIONS] [RUNS]    # defaults: build/normal 200 3
#
# 1. update_remote() with the link up and a live peer (a second throwaway
#    server): the statement of add_fingerprint, run on the peer
#    (bench/cluster_calls.c, a C program linking the library, trace to
#    /dev/null), against bench/cluster_floor.c: read the same cluster rows
#    with the library's own statement, probe the peer's port, connect to
#    the peer's database over TCP, run the statement, close, with the
#    client library alone. Three alternating batches of ITERATIONS calls;
#    the medians and the ratio library/floor. Goal: within 1.2.
# 2. The time to queue when the peer never answers (a port whose accept
#    queue is full: the probe waits its CHECK_TIMEOUT of 5 s), and when it
#    accepts and never speaks the protocol (the probe succeeds; the
#    client's 5 s connect time-out ends the wait for the greeting), RUNS
#    calls each, every one queued. Goal: at most 5.5 s.
#
# BUILD_DIR defaults to build/normal.
set -euo pipefail
cd "$(dirname "$0")/.."
iters=${2:-200}
runs=${3:-3}
# shellcheck source=bench/env.sh
. bench/env.sh
bench_db_start "${1:-build/normal}"

bench_cc_lib bench/cluster_calls.c "$work/calls"
bench_cc bench/cluster_floor.c "$work/floor" libmariadb

bench_peer
for q in sql "psql gateway"; do
  $q -e "INSERT INTO bv_servers (id, name, fingerprint) VALUES (1, 'web1', 'old')"
done
queued() { sql -N -e "SELECT COUNT(*) FROM bv_qlogs"; }

# ---- 1. a live peer ----
export BENCH_STATEMENT="UPDATE \`bv_servers\` SET \`fingerprint\`='3f786850e387550fdab836ed7e6dc881de23001b' WHERE \`id\`='1'"
"$work/calls" live 2 >/dev/null 2>"$work/trace"
grep -q '^Updated remote db$' "$work/trace" || { echo "update_remote did not reach the peer:" >&2; tail -20 "$work/trace" >&2; exit 1; }
cluster=$(sed -n 's/^load_clsettings(): Query: //p' "$work/trace" | head -1)
[ -n "$cluster" ] || { echo "no cluster statement in the trace" >&2; exit 1; }
[ "$(psql -N gateway -e "SELECT fingerprint FROM bv_servers WHERE id=1")" = "3f786850e387550fdab836ed7e6dc881de23001b" ] \
  || { echo "the statement did not run on the peer" >&2; exit 1; }
export BENCH_CLUSTER=$cluster BENCH_PEER_PORT=$peer_port
"$work/floor" 20 >/dev/null
"$work/calls" live 20 >/dev/null 2>&1
: >"$work/lib"; : >"$work/flo"
for _ in 1 2 3; do
  "$work/calls" live "$iters" 2>/dev/null >>"$work/lib"
  "$work/floor" "$iters" >>"$work/flo"
done
[ "$(queued)" = 0 ] || { echo "statements were queued, not replayed" >&2; exit 1; }
bench_ratio "update_remote to a live peer" "$iters" "$work/lib" "$work/flo"

# ---- 2. a peer that never answers, and one that never speaks ----
for mode in silent mute; do
  : >"$work/$mode"
  before=$(queued)
  for _ in $(seq "$runs"); do
    "$work/calls" "$mode" 2>"$work/$mode.trace" >>"$work/$mode"
    grep -q '^Remote not updating or cannot connect to remote db$' "$work/$mode.trace" \
      || { echo "$mode: the statement was not queued" >&2; tail -20 "$work/$mode.trace" >&2; exit 1; }
  done
  [ "$(queued)" = $((before + runs)) ] || { echo "$mode: the queue did not grow by $runs" >&2; exit 1; }
  med=$(median <"$work/$mode")
  max=$(sort -n "$work/$mode" | tail -1)
  case $mode in
    silent) what="peer that never answers (probe time-out)" ;;
    mute) what="peer that accepts and never speaks (connect time-out)" ;;
  esac
  printf 'time to queue, %s, %d calls: median %.2f s, longest %.2f s\n' "$what" "$runs" "$med" "$max"
done
