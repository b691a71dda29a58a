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
iters=${2:-300}
# shellcheck source=bench/env.sh
. bench/env.sh
bench_db_start "${1:-build/normal}"

bench_cc_lib bench/activity_calls.c "$work/calls"
bench_cc bench/activity_floor.c "$work/floor" libmariadb
export BENCH_PREFIX=bv_

# Both sides run the same statements: compare the library's trace with the
# floor's own.
"$work/calls" 1 >/dev/null 2>"$work/trace"
"$work/floor" 1 show >/dev/null 2>"$work/floor.stmt"
grep -E '^(add_gwactivity|update_gwactivity_idle)\(\): Query: ' "$work/trace" | sed "s/WHERE \`id\`='[0-9]*'/WHERE \`id\`='N'/" >"$work/lib.stmt"
sed -i "s/WHERE \`id\`='[0-9]*'/WHERE \`id\`='N'/" "$work/floor.stmt"
cmp -s "$work/lib.stmt" "$work/floor.stmt" || { echo "the floor does not run the library's statements:" >&2; diff "$work/lib.stmt" "$work/floor.stmt" >&2; exit 1; }

# warm-up, then alternate so that both see the same machine state
"$work/floor" 20 >/dev/null
"$work/calls" 20 >/dev/null 2>&1
: >"$work/lib"; : >"$work/flo"
for _ in 1 2 3; do
  "$work/calls" "$iters" 2>/dev/null >>"$work/lib"
  "$work/floor" "$iters" >>"$work/flo"
done
for op in 1:add_gwactivity 3:update_gwactivity_idle; do
  bench_ratio "${op#*:}" "$iters" "$work/lib" "$work/flo" "${op%%:*}"
done
