#!/bin/bash
# Benchmark (not a test): two activity-record operations against the floor
# of this design.
#
#   bench/activity.sh [BUILD_DIR] [ITERATIONS]    # defaults: build/normal 300
#
# add_gwactivity() and update_gwactivity_idle() on the row it returned
# (bench/activity_calls.c, a C program linking the library, trace to
# /dev/null), against bench/activity_floor.c: for each, one connection over
# the same Unix socket, the same statement (texts escaped on the
# connection), the insert id where there is one, close, with the client
# library alone. Three alternating batches of ITERATIONS calls each; the
# medians and the ratio library/floor. Goal: within 1.1.
#
# BUILD_DIR defaults to build/normal (made by scripts/test.sh or demo.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(cd "${1:-build/normal}" && pwd)
iters=${2:-300}
[ -f "$build/libbrivane.so" ] || { echo "build first: $build" >&2; exit 1; }

work=$(mktemp -d)
trap '"$root/scripts/dbservers.sh" stop "$work/db"; rm -rf "$work"' EXIT
scripts/provision.sh "$work" "$build"
# shellcheck disable=SC1091
. "$work/env.sh"
# shellcheck disable=SC1091
. "$work/db/servers.env"

flags="-O2 -Wall -Wextra -Werror"
cc $flags -I include $(pkg-config --cflags libmariadb openssl) bench/activity_calls.c -o "$work/calls" \
  -L "$build" -Wl,-rpath,"$build" -lbrivane $(pkg-config --libs libmariadb openssl)
cc $flags $(pkg-config --cflags libmariadb) bench/activity_floor.c -o "$work/floor" $(pkg-config --libs libmariadb)
export BENCH_SOCKET=$BVDB_MAIN_SOCKET BENCH_USER=$BVDB_USER BENCH_PASS=$BVDB_PASS BENCH_DB=gateway BENCH_PREFIX=bv_

# Both sides run the same statements: compare the library's trace with the
# floor's own.
"$work/calls" 1 >/dev/null 2>"$work/trace"
"$work/floor" 1 show >/dev/null 2>"$work/floor.stmt"
grep -E '^(add_gwactivity|update_gwactivity_idle)\(\): Query: ' "$work/trace" | sed "s/WHERE \`id\`='[0-9]*'/WHERE \`id\`='N'/" >"$work/lib.stmt"
sed -i "s/WHERE \`id\`='[0-9]*'/WHERE \`id\`='N'/" "$work/floor.stmt"
cmp -s "$work/lib.stmt" "$work/floor.stmt" || { echo "the floor does not run the library's statements:" >&2; diff "$work/lib.stmt" "$work/floor.stmt" >&2; exit 1; }

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

# warm-up, then alternate so that both see the same machine state
"$work/floor" 20 >/dev/null
"$work/calls" 20 >/dev/null 2>&1
: >"$work/lib"; : >"$work/flo"
for _ in 1 2 3; do
  "$work/calls" "$iters" 2>/dev/null >>"$work/lib"
  "$work/floor" "$iters" >>"$work/flo"
done
for op in 1:add_gwactivity 3:update_gwactivity_idle; do
  col=${op%%:*} name=${op#*:}
  lib=$(cut -d' ' -f"$col" "$work/lib" | median)
  flo=$(cut -d' ' -f"$col" "$work/flo" | median)
  awk -v a="$lib" -v b="$flo" -v n="$iters" -v op="$name" 'BEGIN {
    printf "%s, median of 3 x %d: library %.0f us, floor %.0f us, ratio %.2f\n", op, n, a, b, a / b }'
done
