#!/bin/bash
# Valgrind memcheck pass over the test programs of the database operations
# and the units around them: builds a tree without sanitizers when needed,
# starts the throwaway database servers (outside valgrind), runs every
# program under memcheck, stops the servers, and reports per program.
#
#   scripts/valgrind.sh [PROGRAM...]      (default: the list below)
#
# Only our processes run under valgrind: the test program, the children it
# forks (they stay under valgrind), and the gateway's commands it runs
# (bvkeytool, bvlogdecrypt: exec'd from the build tree, so traced). The
# system tools the tests run (openssl, ssh-keygen, sh, the servers and
# their clients) are exec'd from /usr or /bin and run natively.
#
# A process counts as clean with no memcheck error and no definitely or
# indirectly lost block (possibly lost and still reachable blocks are not
# errors: a child ends with _exit() while the parent's objects still hold
# their memory). Third-party false reports are suppressed, each with its
# reason, in scripts/valgrind.supp. Exit status 1 when a program fails or
# any process has an error; the logs stay in BUILD/valgrind/ (one file per
# process, BUILD/valgrind/PROGRAM/PID.log, and PROGRAM.out for the test
# output).
#
# Environment: BVVG_BUILD (default build/valgrind), BVVG_JOBS (programs
# run at once, default the number of processors), BVVG_FLAGS (extra valgrind
# flags, e.g. --track-origins=yes).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BVVG_BUILD:-$root/build/valgrind}
jobs=${BVVG_JOBS:-$(nproc)}

programs=("$@")
if [ ${#programs[@]} -eq 0 ]; then
  # the longest first, so that the parallel runs end together
  programs=(test_db_cluster_replication test_db_servers test_db_activity test_db_cluster test_db_users
    test_db_lookup test_db_cmdguard test_db_sshusers test_libcrypt test_db_authlog test_db_access
    test_db_libbvs test_db_preferences test_db_ldapsettings test_libbvs test_cpurl)
fi

command -v valgrind >/dev/null || { echo "valgrind not found (scripts/packages.sh installs it)" >&2; exit 2; }
logs=$build/valgrind
rm -rf "$logs"
mkdir -p "$logs"
{
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIVANE_WERROR=ON
  fi
  cmake --build "$build" -j "$jobs" --target "${programs[@]}"
} >"$logs/build.log" 2>&1 || { tail -n 40 "$logs/build.log" >&2; exit 1; }
# the servers the test programs find in BUILD/testdb (as under ctest)
"$root/scripts/dbservers.sh" start "$build/testdb" >"$logs/dbservers.log" 2>&1 ||
  { cat "$logs/dbservers.log" >&2; exit 1; }
trap '"$root/scripts/dbservers.sh" stop "$build/testdb" >>"$logs/dbservers.log" 2>&1 || true' EXIT

# shellcheck disable=SC2054  # the commas belong to option values
vg=(valgrind --tool=memcheck --error-exitcode=96 --leak-check=full
  --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect
  --num-callers=40 --suppressions="$root/scripts/valgrind.supp"
  --trace-children=yes --trace-children-skip='/usr/*,/bin/*,/sbin/*,/lib/*,*.sh')

run_one() {
  local p=$1 start rc=0
  mkdir -p "$logs/$p"
  start=$(date +%s)
  # shellcheck disable=SC2086
  (cd "$build/tests" && "${vg[@]}" ${BVVG_FLAGS:-} --log-file="$logs/$p/%p.log" "./$p") >"$logs/$p.out" 2>&1 || rc=$?
  echo "$rc $(( $(date +%s) - start ))" >"$logs/$p.status"
}

start_all=$(date +%s)
running=0
for p in "${programs[@]}"; do
  [ -x "$build/tests/$p" ] || { echo "no test program $p in $build/tests" >&2; exit 2; }
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$p" &
  running=$((running + 1))
done
wait

failed=0
echo "== valgrind memcheck ($(( $(date +%s) - start_all ))s with $jobs at once) =="
for p in "${programs[@]}"; do
  read -r rc secs <"$logs/$p.status"
  # the processes that ran our code to their end (a child that exec'd a
  # system tool leaves a log without a summary)
  checked=0
  bad=()
  for f in "$logs/$p"/*.log; do
    grep -q 'ERROR SUMMARY' "$f" 2>/dev/null || continue
    checked=$((checked + 1))
    grep -q 'ERROR SUMMARY: 0 errors' "$f" || bad+=("$f")
  done
  tests=$(grep -E '^\[  (PASSED|FAILED)  \]' "$logs/$p.out" | tr '\n' ' ')
  printf '%-30s status %3s %5ss  processes %4s  %s\n' "$p" "$rc" "$secs" "$checked" "$tests"
  if [ "$rc" -ne 0 ] || [ ${#bad[@]} -gt 0 ]; then
    failed=1
    [ "$rc" -eq 0 ] || tail -n 30 "$logs/$p.out" | sed 's/^/    /'
    for f in ${bad[@]+"${bad[@]}"}; do
      echo "  errors in $f:"
      grep -E 'ERROR SUMMARY|^==[0-9]+== (Invalid|Conditional|Use of|Syscall|Mismatched|Source and|Argument|[0-9,]+ bytes in)' "$f" |
        head -n 20 | sed 's/^/    /'
    done
  fi
done
if [ "$failed" -ne 0 ]; then
  echo "valgrind found problems; logs in $logs" >&2
  exit 1
fi
echo "no memcheck error and no leak in any process"
