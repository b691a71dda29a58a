#!/bin/sh
# Installs the build tree into a staging directory (DESTDIR), compiles a
# plain C program against the installed headers with pkg-config, and runs it.
set -eu
build=$1
src=$2
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$build" --prefix /opt/brivane >/dev/null
pc=$stage/opt/brivane/lib/pkgconfig
[ -d "$pc" ] || pc=$(dirname "$(find "$stage" -name brivane.pc | head -n 1)")
export PKG_CONFIG_PATH=$pc
# the staged tree stands where the installed prefix would
sed -i "s|^prefix=.*|prefix=$stage/opt/brivane|" "$pc/brivane.pc"
cflags=$(pkg-config --cflags brivane)
libs=$(pkg-config --libs brivane)
libdir=$(dirname "$(find "$stage" -name 'libbrivane.so' | head -n 1)")
extra=
[ "${BRIVANE_SANITIZE:-OFF}" = ON ] && extra="-fsanitize=address,undefined"
cc $extra -std=c11 -Wall -Wextra -Werror -pedantic $cflags -o "$stage/cprog" "$src" $libs -Wl,-rpath,"$libdir"
out=$(LD_LIBRARY_PATH=$libdir "$stage/cprog")
echo "$out"
case "$out" in
  *"c program ok: c-program /usr/local/etc/brivane/bv.conf"*) ;;
  *) echo "unexpected output"; exit 1 ;;
esac
