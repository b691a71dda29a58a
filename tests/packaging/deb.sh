#!/bin/bash
# Builds the Debian packages the way a packager does (a tree of their own,
# configured with BRIVANE_DEB, Debian's hardening flags from dpkg-buildflags
# and every warning an error), then checks them: each package's control
# fields and dependencies (from dpkg-shlibdeps), every file in its place,
# and no error from lintian.
#
#   deb.sh SOURCE_DIR TREE
set -euo pipefail
src=$1
tree=$2
fail=0
note() { echo "$*"; fail=1; }

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cflags=$(dpkg-buildflags --get CFLAGS)
cxxflags=$(dpkg-buildflags --get CXXFLAGS)
ldflags=$(dpkg-buildflags --get LDFLAGS)
for f in -D_FORTIFY_SOURCE=2 -fstack-protector-strong -Werror=format-security; do
  [[ " $cppflags $cflags " == *" $f "* ]] || note "dpkg-buildflags does not give $f"
done
[[ $ldflags == *-z,relro* && $ldflags == *-z,now* ]] || note "dpkg-buildflags does not give RELRO and BIND_NOW"

cmake -S "$src" -B "$tree" -DBRIVANE_DEB=ON -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DBRIVANE_WERROR=ON \
  -DCMAKE_C_FLAGS="$cppflags $cflags" -DCMAKE_CXX_FLAGS="$cppflags $cxxflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" >"$tree.configure.log" 2>&1 ||
  { cat "$tree.configure.log"; exit 1; }
cmake --build "$tree" -j "${BVTEST_JOBS:-2}" >"$tree.build.log" 2>&1 || { cat "$tree.build.log"; exit 1; }
if grep -E -q 'warning:' "$tree.build.log"; then
  grep -E 'warning:' "$tree.build.log"; note "the hardened build reports warnings"
fi
out=$tree/packages
rm -rf "$out"
(cd "$tree" && cpack -G DEB -B "$out" >"$tree.cpack.log" 2>&1) || { cat "$tree.cpack.log"; exit 1; }

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$tree/CMakeCache.txt")
major=${version%%.*}
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib=libbrivane$major
declare -A files=(
  [$lib]="./usr/lib/$multiarch/libbrivane.so.$major ./usr/lib/$multiarch/libbrivane.so.$version
          ./usr/share/locale/de/LC_MESSAGES/brivane.mo
          ./usr/share/doc/$lib/copyright ./usr/share/doc/$lib/changelog.gz"
  [libbrivane-dev]="./usr/lib/$multiarch/libbrivane.so ./usr/lib/$multiarch/pkgconfig/brivane.pc
          ./usr/lib/$multiarch/cmake/brivane/brivaneConfig.cmake
          ./usr/lib/$multiarch/cmake/brivane/brivaneConfigVersion.cmake
          ./usr/lib/$multiarch/cmake/brivane/brivaneTargets.cmake
          ./usr/share/man/man3/libbrivane.3.gz
          ./usr/share/doc/libbrivane-dev/copyright ./usr/share/doc/libbrivane-dev/changelog.gz"
  [brivane-tools]="./usr/bin/bvlogdecrypt ./usr/bin/bvkeytool
          ./usr/share/man/man1/bvlogdecrypt.1.gz ./usr/share/man/man1/bvkeytool.1.gz
          ./usr/share/doc/brivane-tools/copyright ./usr/share/doc/brivane-tools/changelog.gz"
)
for h in "$src"/include/brivane/*.h; do files[libbrivane-dev]+=" ./usr/include/brivane/$(basename "$h")"; done
# Runtime dependencies the packages must declare (each ELF file's needs, as
# dpkg-shlibdeps finds them) and the dependencies of the -dev package.
declare -A depends=(
  [$lib]="libc6 libssl3 libmariadb3 libssh2-1 libncursesw6 libtinfo6 libcrypt1 libstdc++6 libgcc-s1"
  [libbrivane-dev]="$lib (= $version) libmariadb-dev libssh2-1-dev pkg-config"
  [brivane-tools]="libc6 libssl3 libmariadb3 libstdc++6"
)

for pkg in "$lib" libbrivane-dev brivane-tools; do
  deb=$out/${pkg}_${version}_$arch.deb
  [ -f "$deb" ] || { note "no package $(basename "$deb") in: $(ls "$out")"; continue; }
  info=$(dpkg-deb --info "$deb")
  field() { sed -n "s/^ $1: //p" <<<"$info"; }
  # the paths (a link's without its target)
  contents=$(dpkg-deb --contents "$deb" | awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); sub(/ -> .*/, ""); print }')
  [[ $(field Package) == "$pkg" ]] || note "$pkg: wrong Package field"
  [[ $(field Version) == "$version" ]] || note "$pkg: wrong Version field"
  [[ $(field Architecture) == "$arch" ]] || note "$pkg: wrong Architecture field"
  [[ -n $(field Description) ]] || note "$pkg: no description"
  for f in ${files[$pkg]}; do
    grep -qxF "$f" <<<"$contents" || note "$pkg lacks $f"
  done
  dep=$(field Depends)
  # the package names of the Depends field, one a line
  names=$(sed 's/ *([^)]*)//g; s/, */\n/g' <<<"$dep")
  for d in ${depends[$pkg]}; do
    [[ $d == "(="* || $d == *")" ]] && continue
    grep -qxF "$d" <<<"$names" || note "$pkg does not depend on $d (Depends: $dep)"
  done
  echo "$pkg: Depends: $dep"
done
# the -dev package pins the library of the same version
dep=$(dpkg-deb --field "$out/libbrivane-dev_${version}_$arch.deb" Depends 2>/dev/null || true)
[[ $dep == *"$lib (= $version)"* ]] || note "libbrivane-dev does not depend on $lib (= $version)"
# the library package: its shlibs entry and the ldconfig trigger
libdeb=$out/${lib}_${version}_$arch.deb
if [ -f "$libdeb" ]; then
  ctl=$(mktemp -d)
  dpkg-deb --control "$libdeb" "$ctl"
  grep -qx "libbrivane $major $lib (>= $version)" "$ctl/shlibs" || note "$lib: shlibs is not 'libbrivane $major $lib (>= $version)'"
  grep -qx "activate-noawait ldconfig" "$ctl/triggers" || note "$lib: no ldconfig trigger"
  rm -rf "$ctl"
  # the soname is the one in the package name
  x=$(mktemp -d)
  dpkg-deb -x "$libdeb" "$x"
  soname=$(readelf -d "$x/usr/lib/$multiarch/libbrivane.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [[ $soname == "libbrivane.so.$major" ]] || note "$lib: soname $soname"
  rm -rf "$x"
fi

# lintian: no error (warnings and notes are listed)
lint=$(lintian --no-cfg --fail-on error --display-info "$out"/*.deb 2>&1) || note "lintian reports errors"
[ -z "$lint" ] || echo "$lint"
[ $fail -eq 0 ] && echo "packages built and checked: $(cd "$out" && ls ./*.deb | tr '\n' ' ')"
exit $fail
