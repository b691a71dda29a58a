#!/bin/sh
# Installs the build tree into a staging directory (DESTDIR) and builds the
# gateway probe (main.c) against the staged tree twice: through pkg-config
# and through a CMake project with find_package(brivane) and
# brivane::brivane. Both read a configuration whose database password is an
# encrypted configuration value and decrypt an RSA-encrypted value, with
# key material written by the staged bvkeytool. The staged tree must also
# hold the compiled catalogue and the manual pages.
#
#   run.sh BUILD_DIR C_API_DIR CC LANG_INSTALL_DIR
set -eu
build=$1
src=$2
cc=$3
langdir=$4
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$build" --prefix /opt/brivane >"$stage/install.log"
prefix=$stage/opt/brivane
fail=0

# ---- what the installation holds ----
for f in include/brivane/libbvl.h bin/bvlogdecrypt bin/bvkeytool \
         share/man/man1/bvlogdecrypt.1 share/man/man1/bvkeytool.1 share/man/man3/libbrivane.3; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; fail=1; }
done
lib=$(find "$prefix" -name 'libbrivane.so' | head -n 1)
[ -n "$lib" ] || { echo "libbrivane.so not installed"; exit 1; }
libdir=$(dirname "$lib")
for f in "$libdir/pkgconfig/brivane.pc" "$libdir/cmake/brivane/brivaneConfig.cmake"; do
  [ -e "$f" ] || { echo "not installed: $f"; fail=1; }
done
# the catalogue directory: absolute (the library's LANG_DIR), or under the prefix
case $langdir in /*) mo=$stage$langdir ;; *) mo=$prefix/$langdir ;; esac
mo=$mo/de/LC_MESSAGES/brivane.mo
if [ -e "$mo" ]; then
  msgunfmt --no-wrap "$mo" | grep -q 'msgstr "Ein Fehler ist aufgetreten' || { echo "$mo is not the German catalogue"; fail=1; }
else
  echo "the German catalogue is not installed under $langdir"; fail=1
fi

# ---- an installation's key material, made by the staged key tool ----
work=$stage/work
mkdir -m 700 "$work"
export BRIVANE_KEY_FILE="$work/bvl.key" BRIVANE_CK_FILE="$work/bv.ck" BRIVANE_CONF="$work/bv.conf"
kt=$prefix/bin/bvkeytool
"$kt" init --ck "$BRIVANE_CK_FILE" "$BRIVANE_KEY_FILE" 2>"$work/keytool.log"
db_pass="db-$(openssl rand -hex 12)"
secret="value-$(openssl rand -hex 12)"
enc_pass=$(printf '%s\n' "$db_pass" | "$kt" encrypt-config-value 2>>"$work/keytool.log")
enc_value=$(printf '%s\n' "$secret" | "$kt" encrypt-value 2>>"$work/keytool.log")
cat >"$BRIVANE_CONF" <<CONF
cver 2
db_host db.example
db_user gateway
db_pass $enc_pass
db_name gatewaydb
CONF

# ---- the two builds ----
sanitize=
[ "${BRIVANE_SANITIZE:-OFF}" = ON ] && sanitize="-fsanitize=address,undefined"
pcdir=$libdir/pkgconfig
# the staged tree stands where the installed prefix would
sed -i "s|^prefix=.*|prefix=$prefix|" "$pcdir/brivane.pc"
# shellcheck disable=SC2046
"$cc" $sanitize -std=c11 -Wall -Wextra -Werror -pedantic $(PKG_CONFIG_PATH=$pcdir pkg-config --cflags brivane) \
  -o "$stage/probe-pkgconfig" "$src/main.c" $(PKG_CONFIG_PATH=$pcdir pkg-config --libs brivane) -Wl,-rpath,"$libdir"
cmake -S "$src" -B "$stage/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_C_FLAGS="$sanitize" -DCMAKE_EXE_LINKER_FLAGS="$sanitize" >"$stage/cmake.log" ||
  { cat "$stage/cmake.log"; exit 1; }
cmake --build "$stage/cmake-build" >>"$stage/cmake.log" || { cat "$stage/cmake.log"; exit 1; }

# ---- run them ----
for probe in "$stage/probe-pkgconfig" "$stage/cmake-build/gateway_probe"; do
  how=$(basename "$probe")
  # the probe uses the staged library, not one from elsewhere
  ldd "$probe" | grep -q "$libdir/libbrivane.so" || { echo "$how does not load $libdir/libbrivane.so"; fail=1; }
  status=0
  "$probe" "$enc_value" "$db_pass" >"$stage/out" 2>"$stage/err" || status=$?
  expected=$(printf 'config: gateway@db.example/gatewaydb\ndb_pass: decrypted\nvalue: %s' "$secret")
  if [ $status -ne 0 ] || [ "$(cat "$stage/out")" != "$expected" ]; then
    echo "$how: status $status, output:"; cat "$stage/out"; echo "standard error:"; cat "$stage/err"; fail=1
  fi
  if grep -qF -e "$secret" -e "$db_pass" "$stage/err"; then
    echo "$how: a secret reached standard error"; fail=1
  fi
  [ $fail -eq 0 ] && echo "$how: read the configuration and decrypted the value"
done
exit $fail
