#!/bin/bash
# Benchmark (not a test): the cost of one library database operation against
# the floor of this design, and the start-up of bvlogdecrypt.
#
#   bench/settings.sh [BUILD_DIR] [ITERATIONS] [RUNS]
#
# 1. load_settings() on a settings table with every key, eight of them
#    RSA-encrypted (bench/settings_load.c, a C program linking the library,
#    trace to /dev/null), against bench/floor.c: the same connection, the
#    same statement, the rows read streaming, the same eight RSA decryptions
#    (EVP, key parsed per value as the library does) and close, with the
#    client library and OpenSSL alone. Medians of ITERATIONS loads each.
# 2. bvlogdecrypt on an empty log (its whole start-up: configuration with an
#    encrypted password, key record, settings), median of RUNS runs, next to
#    one run of the floor program as a process.
#
# BUILD_DIR defaults to build/normal (made by scripts/test.sh or demo.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
iters=${2:-100}
runs=${3:-30}
# shellcheck source=bench/env.sh
. bench/env.sh
bench_db_start "${1:-build/normal}"
[ -x "$build/bvlogdecrypt" ] || { echo "build first: $build" >&2; exit 1; }

bench_cc_lib bench/settings_load.c "$work/settings_load"
bench_cc bench/floor.c "$work/floor" libmariadb openssl

# The floor runs the library's own statement, taken from its trace.
"$work/settings_load" 1 >/dev/null 2>"$work/trace"
stmt=$(sed -n 's/^load_settings(): Query: //p' "$work/trace")
[ -n "$stmt" ] || { echo "no statement in the trace" >&2; exit 1; }
export BENCH_STATEMENT=$stmt

# warm-up, then alternate so that both see the same machine state
"$work/floor" 5 >/dev/null
: >"$work/lib"; : >"$work/floor.t"
for _ in 1 2 3; do
  "$work/settings_load" "$iters" 2>/dev/null >>"$work/lib"
  "$work/floor" "$iters" >>"$work/floor.t"
done
bench_ratio "load_settings (every key, 8 encrypted)" "$iters" "$work/lib" "$work/floor.t"

# start-up of the command on an empty log, as a process
: >"$work/empty.plain"
"$build/bvkeytool" encrypt-log "$work/empty.plain" "$work/empty.log" 2>/dev/null
ms() { local s e; s=$(date +%s%N); "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }; e=$(date +%s%N); echo $(( (e - s) / 1000 )); }
: >"$work/start"; : >"$work/fproc"
for _ in $(seq "$runs"); do
  ms "$build/bvlogdecrypt" "$work/empty.log" >>"$work/start"
  ms "$work/floor" 1 >>"$work/fproc"
done
st=$(median <"$work/start")
fp=$(median <"$work/fproc")
awk -v a="$st" -v b="$fp" -v n="$runs" 'BEGIN {
  printf "bvlogdecrypt on an empty log, median of %d runs: %.1f ms; the floor program as a process: %.1f ms; ratio %.2f\n", n, a / 1000, b / 1000, a / b }'
