#!/bin/sh
# The shared library exports exactly the C interface of the public headers:
# every operation they declare is a defined dynamic symbol, every defined
# dynamic symbol is such an operation, and the process-wide records they
# declare are left to the program (referenced, never defined). The soname
# carries the major version.
#
#   exports.sh LIBRARY INCLUDE_DIR GCC
set -eu
lib=$1
inc=$2
gcc=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0

# Declared operations: GCC lists the prototype of every function a
# translation unit sees, with the file that declares it.
for h in "$inc"/brivane/*.h; do echo "#include <brivane/$(basename "$h")>"; done >"$tmp/all.c"
# shellcheck disable=SC2046
"$gcc" -std=c11 -fsyntax-only -aux-info "$tmp/aux" -I"$inc" $(pkg-config --cflags libmariadb libssh2) "$tmp/all.c"
sed -n 's|^/\* \([^:]*\):[0-9]*:[A-Za-z]* \*/ \(.*\)$|\1 \2|p' "$tmp/aux" |
  while read -r file decl; do
    case $file in "$inc"/brivane/*) ;; *) continue ;; esac
    # the name is the last word before the parameter list
    name=${decl%% (*}
    name=${name##* }
    echo "${name#\*}"
  done | tr -d '*' | sort -u >"$tmp/functions"
# Declared objects: extern declarations without a parameter list.
for h in "$inc"/brivane/*.h; do
  "$gcc" -fpreprocessed -dD -E -P "$h"
done | sed -n 's/^extern [^(]*[ *]\([A-Za-z_][A-Za-z0-9_]*\) *;$/\1/p' | sort -u >"$tmp/objects"

[ -s "$tmp/functions" ] || { echo "no declared operations found in $inc"; exit 1; }
[ -s "$tmp/objects" ] || { echo "no declared process-wide records found in $inc"; exit 1; }

nm -D --defined-only --format=posix "$lib" | awk '{print $1}' | sort -u >"$tmp/defined"
nm -D --undefined-only --format=posix "$lib" | awk '{print $1}' | sort -u >"$tmp/undefined"

missing=$(comm -23 "$tmp/functions" "$tmp/defined")
extra=$(comm -13 "$tmp/functions" "$tmp/defined")
defined_objects=$(comm -12 "$tmp/objects" "$tmp/defined")
if [ -n "$missing" ]; then
  echo "declared in the public headers but not exported by $(basename "$lib"):"
  echo "$missing" | sed 's/^/  /'
  fail=1
fi
if [ -n "$extra" ]; then
  echo "exported by $(basename "$lib") but not declared in the public headers:"
  echo "$extra" | sed 's/^/  /'
  fail=1
fi
if [ -n "$defined_objects" ]; then
  echo "process-wide records that programs define, defined by the library:"
  echo "$defined_objects" | sed 's/^/  /'
  fail=1
fi
# A record the library refers to is resolved in the program.
for o in $(comm -12 "$tmp/objects" "$tmp/undefined"); do
  echo "record left to the program: $o"
done

soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
case $soname in
  libbrivane.so.[0-9]*) echo "soname: $soname" ;;
  *) echo "unexpected soname: '$soname'"; fail=1 ;;
esac
echo "$(wc -l <"$tmp/functions") operations and $(wc -l <"$tmp/objects") records declared; $(wc -l <"$tmp/defined") symbols exported"
exit $fail
