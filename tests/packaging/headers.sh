#!/bin/sh
# Each public header compiles as the first and only include of a
# translation unit, in C and in C++, with every warning an error.
#
#   headers.sh INCLUDE_DIR CC CXX
set -eu
inc=$1
cc=$2
cxx=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
deps=$(pkg-config --cflags libmariadb libssh2)
fail=0
for h in "$inc"/brivane/*.h; do
  name=$(basename "$h")
  printf '#include <brivane/%s>\nint main(void) { return 0; }\n' "$name" >"$tmp/t.c"
  cp "$tmp/t.c" "$tmp/t.cpp"
  for std in c99 c11; do
    # shellcheck disable=SC2086
    "$cc" -std=$std -Wall -Wextra -Werror -pedantic -I"$inc" $deps -c -o "$tmp/t.o" "$tmp/t.c" ||
      { echo "$name does not compile alone as $std"; fail=1; }
  done
  for std in c++11 c++20; do
    # shellcheck disable=SC2086
    "$cxx" -std=$std -Wall -Wextra -Werror -pedantic -I"$inc" $deps -c -o "$tmp/t.o" "$tmp/t.cpp" ||
      { echo "$name does not compile alone as $std"; fail=1; }
  done
done
[ $fail -eq 0 ] && echo "every header compiles alone in C (c99, c11) and C++ (c++11, c++20)"
exit $fail
