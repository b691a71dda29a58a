#!/bin/bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer +
# UndefinedBehaviorSanitizer) when needed and runs them one after the other.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET | -runs=N] [TARGET...]
#
# Default: 30 seconds for each of the targets in fuzz/. Each target starts
# from its committed seeds (fuzz/corpus/TARGET) and a working corpus kept in
# the build tree, so later runs go on where earlier ones stopped. Extra
# libFuzzer flags can be given in BVFUZZ_FLAGS (e.g. "-max_total_time=1800"
# next to -runs=10000000). Prints the executions, their rate, the size of
# the working corpus and the findings of every target; a finding (crash,
# leak, time-out or out-of-memory artifact, or a fuzzer that fails) makes
# the exit status 1. The artifacts stay in BUILD/artifacts/.
#
# Environment: BVFUZZ_BUILD (default build/fuzz), CC/CXX (default clang-14).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BVFUZZ_BUILD:-$root/build/fuzz}

limit=(-max_total_time=30)
if [ $# -gt 0 ]; then
  case $1 in
    -runs=*) limit=("$1"); shift ;;
    ''|*[!0-9]*) ;;
    *) limit=(-max_total_time="$1"); shift ;;
  esac
fi
all=$(sed -n 's/^set(BVFUZZ_TARGETS \(.*\))$/\1/p' fuzz/CMakeLists.txt)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || read -r -a targets <<< "$all"
for t in "${targets[@]}"; do
  case " $all " in *" $t "*) ;; *) echo "unknown target: $t (have: $all)" >&2; exit 2 ;; esac
done

if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=${CC:-clang-14} CXX=${CXX:-clang++-14} cmake -S "$root" -B "$build" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIVANE_FUZZ=ON -DBUILD_TESTING=OFF -DBRIVANE_WERROR=ON >/dev/null
fi
cmake --build "$build" -j "${BVFUZZ_JOBS:-2}" --target $(printf 'fuzz_%s ' "${targets[@]}") >/dev/null

mkdir -p "$build/artifacts" "$build/logs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
findings_total=0
summary=()
for t in "${targets[@]}"; do
  corpus=$build/corpus/$t
  mkdir -p "$corpus"
  log=$build/logs/$t.log
  before=$(find "$build/artifacts" -name "$t-*" 2>/dev/null | wc -l)
  start=$(date +%s)
  # inputs long enough to reach every size limit: the configuration file's
  # 8191 bytes, the key record's 8191-character prke, the 4095 characters
  # of an encrypted configuration value; RSA values (a few hundred
  # executions a second) take their full length at once instead of growing
  # to it, so that values of 8 blocks and more come early
  case $t in
    config) maxlen=(-max_len=9000) ;;
    keyrecord) maxlen=(-max_len=16384) ;;
    confvalue) maxlen=(-max_len=5000) ;;
    privdecrypt) maxlen=(-max_len=4096 -len_control=0) ;;
    # a command guard rule of REGEX_LEN bytes is 5464 characters of Base64
    guard) maxlen=(-max_len=6000) ;;
    # the salted code is cut at 255 characters, stored settings are short,
    # and crypt(3) is the cost of every execution
    seccode) maxlen=(-max_len=512) ;;
    *) maxlen=() ;;
  esac
  rc=0
  # one process, one job at a time; new inputs go to the working corpus
  # (the first directory), the seeds are only read
  # shellcheck disable=SC2086
  "$build/fuzz/fuzz_$t" "${limit[@]}" ${maxlen[@]+"${maxlen[@]}"} -print_final_stats=1 -rss_limit_mb=2048 -timeout=60 \
    -artifact_prefix="$build/artifacts/$t-" ${BVFUZZ_FLAGS:-} "$corpus" "$root/fuzz/corpus/$t" >"$log" 2>&1 || rc=$?
  secs=$(( $(date +%s) - start ))
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  after=$(find "$build/artifacts" \( -name "$t-crash-*" -o -name "$t-leak-*" -o -name "$t-timeout-*" -o -name "$t-oom-*" \) 2>/dev/null | wc -l)
  found=$(( after > before ? after - before : 0 ))
  [ "$rc" -eq 0 ] || [ "$found" -gt 0 ] || found=1
  findings_total=$(( findings_total + found ))
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  kept=$(find "$corpus" -type f | wc -l)
  line=$(printf '%-12s %12s executions %6ss %8s/s  corpus %6s  findings: %d' "$t" "${execs:-?}" "$secs" \
    "${rate:-?}" "$kept" "$found")
  summary+=("$line")
  echo "$line"
  if [ "$found" -gt 0 ]; then
    grep -E 'ERROR|SUMMARY|fuzz check failed|Test unit written' "$log" | head -n 20 || true
  fi
done
echo "== fuzzing summary (${limit[*]}) =="
printf '%s\n' "${summary[@]}"
if [ "$findings_total" -gt 0 ]; then
  echo "fuzzing found $findings_total problem(s); artifacts in $build/artifacts, logs in $build/logs" >&2
  exit 1
fi
