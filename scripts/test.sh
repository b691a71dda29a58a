#!/bin/bash
# Installs what is missing, builds the library twice (a normal Release build
# with debug information and an AddressSanitizer + UndefinedBehaviorSanitizer
# build) and runs every test in both; builds every other build type with
# GCC and the library and commands with clang; runs the fuzz targets. Every
# build here stops on warnings (BRIVANE_WERROR). The test suites start and
# stop their own throwaway servers; the normal tree's tests also install
# the project into a staging directory and build the Debian packages, and
# its database test programs run once more under valgrind memcheck.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
sh scripts/packages.sh

jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1:exitcode=97
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=98
export BVTEST_JOBS=$jobs

run_tree() {
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -DBRIVANE_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 900)
}

# Builds only (no test run): a build type with one compiler.
build_only() {
  local dir=$1; shift
  echo "-- $(basename "$dir")"
  cmake -S "$root" -B "$dir" -DBRIVANE_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" >"$dir.log" 2>&1 || { cat "$dir.log"; return 1; }
}

echo "== normal build (Release with debug information) =="
run_tree "$root/build/normal" -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS=-g -DCMAKE_CXX_FLAGS=-g
echo "== sanitizer build (address, undefined) =="
run_tree "$root/build/sanitize" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIVANE_SANITIZE=ON
echo "== valgrind memcheck over the database operations' test programs (normal tree) =="
BVVG_BUILD="$root/build/normal" bash "$root/scripts/valgrind.sh"
echo "== the other build types (GCC: everything; clang: library and commands) =="
for type in Debug RelWithDebInfo MinSizeRel; do
  build_only "$root/build/matrix/gcc-$type" -DCMAKE_BUILD_TYPE=$type
done
for type in Debug Release RelWithDebInfo MinSizeRel; do
  CC=clang-14 CXX=clang++-14 build_only "$root/build/matrix/clang-$type" -DCMAKE_BUILD_TYPE=$type -DBUILD_TESTING=OFF
done
echo "== fuzz targets (30 s each) =="
bash "$root/scripts/fuzz.sh" 30
echo "all tests passed in both builds; every build type builds"
