#!/bin/sh
# The message catalogue against the code:
#   catalogue.sh SOURCE_DIR XGETTEXT template
#       every catalogue message of src/ and tools/ is in po/brivane.pot
#   catalogue.sh SOURCE_DIR XGETTEXT translations
#       every one is translated (not fuzzy, not empty) in each po/*.po
# The messages are extracted afresh by cmake/xgettext.cmake, the same
# extraction that regenerates the template (cmake --build <tree> --target pot).
set -eu
src=$1
xgettext=$2
what=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake -DSOURCE_DIR="$src" -DOUTPUT="$tmp/code.pot" -DXGETTEXT="$xgettext" -P "$src/cmake/xgettext.cmake"
grep -q '^msgid "..*"' "$tmp/code.pot" || { echo "no catalogue message extracted from $src"; exit 1; }
regenerate="regenerate with: cmake --build <tree> --target update-po"
# The messages of the code that the catalogue $1 does not hold.
missing_from() {
  msgcomm --unique --force-po -o "$tmp/only.pot" "$tmp/code.pot" "$1"
  msgcomm --more-than=1 --force-po --no-wrap --no-location -o - "$tmp/only.pot" "$tmp/code.pot" |
    sed -n 's/^msgid "\(..*\)"$/  "\1"/p'
}
case $what in
  template)
    if ! msgcmp --use-untranslated --use-fuzzy "$src/po/brivane.pot" "$tmp/code.pot" 2>/dev/null; then
      echo "catalogue messages of the code missing from po/brivane.pot:"
      missing_from "$src/po/brivane.pot"
      echo "$regenerate"
      exit 1
    fi
    echo "po/brivane.pot holds every catalogue message of the code"
    ;;
  translations)
    fail=0
    for po in "$src"/po/*.po; do
      [ -e "$po" ] || { echo "no translation in $src/po"; exit 1; }
      # untranslated and fuzzy entries count as missing
      if ! msgcmp "$po" "$tmp/code.pot" 2>/dev/null; then
        echo "catalogue messages of the code without a translation (or only a fuzzy one) in $(basename "$po"):"
        msgattrib --translated --no-fuzzy -o "$tmp/translated.po" "$po"
        missing_from "$tmp/translated.po"
        echo "$regenerate, then translate them"
        fail=1
      fi
      msgfmt --check -o /dev/null "$po" || fail=1
    done
    [ $fail -eq 0 ] && echo "every catalogue message of the code is translated in $(ls "$src"/po/*.po | xargs -n1 basename | tr '\n' ' ')"
    exit $fail
    ;;
  *) echo "usage: catalogue.sh SOURCE_DIR XGETTEXT template|translations"; exit 2 ;;
esac
