#!/bin/bash
# Installs what is missing, builds the library twice (a normal build and an
# AddressSanitizer + UndefinedBehaviorSanitizer build) and runs every test
# in both. The test suites start and stop their own throwaway servers.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
sh scripts/packages.sh

jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1:exitcode=97
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=98

run_tree() {
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 900)
}

echo "== normal build =="
run_tree "$root/build/normal"
echo "== sanitizer build (address, undefined) =="
run_tree "$root/build/sanitize" -DBRIVANE_SANITIZE=ON
echo "== fuzz targets (30 s each) =="
bash "$root/scripts/fuzz.sh" 30
echo "all tests passed in both builds"
