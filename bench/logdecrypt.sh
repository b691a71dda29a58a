#!/bin/bash
# Benchmark (not a test): decrypts a large session log with bvlogdecrypt
# (output to /dev/null) and with `openssl enc -d -rc4` on the same file,
# several runs each, and prints the median throughput of both, their ratio,
# and the peak resident memory of both, for two log sizes so that one sees
# whether memory grows with the log.
#
#   bench/logdecrypt.sh [BUILD_DIR] [SIZE_MIB] [RUNS]
#
# BUILD_DIR defaults to build/normal (made by scripts/test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/normal}
size=${2:-256}
runs=${3:-5}
[ -x "$build/bvlogdecrypt" ] || { echo "build first: $build/bvlogdecrypt is missing" >&2; exit 1; }
work=$(mktemp -d)
trap '[ -n "${BENCH_STOP:-}" ] && eval "$BENCH_STOP"; rm -rf "$work"' EXIT

# A throwaway installation for the command's start-up.
# shellcheck source=bench/env.sh
. bench/env.sh
bench_env "$work" "$build"

key=$(bench_log_key "$work/bvl.key")

make_log() {  # SIZE_MIB FILE
  head -c $(( $1 * 1024 * 1024 )) /dev/urandom > "$work/plain"
  openssl enc -rc4 -provider legacy -provider default -nosalt -K "$key" -in "$work/plain" -out "$2"
  rm -f "$work/plain"
}

measure() {  # prints "seconds maxrss_kib" for one run of the command
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" > /dev/null 2>"$work/stderr" || { cat "$work/stderr" >&2; exit 1; }
  cat "$work/time"
}

report() {  # SIZE_MIB
  local mib=$1 log="$work/log.$1"
  make_log "$mib" "$log"
  : > "$work/ours"; : > "$work/theirs"
  for _ in $(seq "$runs"); do
    measure "$build/bvlogdecrypt" "$log" >> "$work/ours"
    measure openssl enc -d -rc4 -provider legacy -provider default -nosalt -K "$key" -in "$log" >> "$work/theirs"
  done
  local t_ours t_theirs m_ours m_theirs
  t_ours=$(cut -d' ' -f1 "$work/ours" | median)
  t_theirs=$(cut -d' ' -f1 "$work/theirs" | median)
  m_ours=$(cut -d' ' -f2 "$work/ours" | sort -n | tail -1)
  m_theirs=$(cut -d' ' -f2 "$work/theirs" | sort -n | tail -1)
  awk -v mib="$mib" -v a="$t_ours" -v b="$t_theirs" -v ma="$m_ours" -v mb="$m_theirs" -v runs="$runs" 'BEGIN {
    ta = mib / a; tb = mib / b;
    printf "%4d MiB log, %d runs: bvlogdecrypt %.0f MiB/s (median %.3f s), openssl %.0f MiB/s (median %.3f s), ratio %.2f\n", mib, runs, ta, a, tb, b, ta / tb;
    printf "              peak RSS: bvlogdecrypt %d KiB, openssl %d KiB\n", ma, mb }'
  rm -f "$log"
}

report 16
report "$size"
