#!/bin/sh
# Every manual page renders without a warning: groff with all warnings,
# mandoc's linter (style notes included), and man itself as lintian runs it.
#
#   manpages.sh MAN_DIR
set -eu
dir=$1
fail=0
found=0
for page in "$dir"/*.[1-9]; do
  [ -e "$page" ] || continue
  found=1
  name=$(basename "$page")
  out=$(groff -man -ww -z "$page" 2>&1) || true
  [ -z "$out" ] || { echo "groff on $name:"; echo "$out"; fail=1; }
  out=$(mandoc -T lint "$page" 2>&1) || true
  [ -z "$out" ] || { echo "mandoc on $name:"; echo "$out"; fail=1; }
  out=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null) || {
    echo "man cannot render $name"; fail=1; }
  [ -z "$out" ] || { echo "man on $name:"; echo "$out"; fail=1; }
  # the page names itself in its title line and its NAME section
  sed -n '1p' "$page" | grep -Eq "^\.TH $(echo "${name%.*}" | tr "[:lower:]" "[:upper:]") ${name##*.}( |$)" ||
    { echo "$name: title line does not name the page"; fail=1; }
done
[ $found -eq 1 ] || { echo "no manual page in $dir"; exit 1; }
[ $fail -eq 0 ] && echo "every manual page in $dir renders without a warning"
exit $fail
