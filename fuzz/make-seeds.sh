#!/bin/bash
# Regenerates the seed corpora of the fuzz targets (fuzz/corpus/<target>/)
# from our own writer (bvkeytool) and the public tools (openssl,
# ssh-keygen), with the committed test keys of fuzz/testkeys/.
#
#   fuzz/make-seeds.sh [BUILD_DIR]     (a tree that has built bvkeytool)
#
# Seeds are named seed-*; files named regression-* are kept as they are.
# The first bytes of most inputs select a mode or a size; see each target.
set -euo pipefail
cd "$(dirname "$0")"
here=$PWD
build=${1:-../build-fuzz}
keytool=$(cd "$build" && pwd)/bvkeytool
[ -x "$keytool" ] || { echo "no bvkeytool in $build" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# the key files must be private for the readers
install -m 600 testkeys/keyrecord "$work/keyrecord"
install -m 600 testkeys/ck "$work/ck"
export BRIVANE_KEY_FILE=$work/keyrecord BRIVANE_CK_FILE=$work/ck
kt() { "$keytool" "$@" 2>/dev/null; }

c=corpus
targets="config keyrecord base64 confvalue privdecrypt sshkey text logstream guard cpurl statement seccode"
for t in $targets; do
  mkdir -p "$c/$t"
  rm -f "$c/$t"/seed-*
done
# seed NAME TARGET: stdin becomes the seed file
seed() { cat > "$c/$2/seed-$1"; }
# le16 N: two bytes, low first
le16() { printf "\\$(printf %03o $(($1 & 255)))\\$(printf %03o $(($1 >> 8)))"; }

# ---- config ----
encpass=$(printf 'db-password' | kt encrypt-config-value)
printf 'db_host db.example\ndb_user gw\ndb_pass secret\ndb_name gateway\ndb_prefix bv_\n' | seed plain config
printf '# gateway\ncver 2\ndb_user gw\ndb_pass %s\ndb_name gateway\ndb_port 3307\nmysql_encrypt yes\nmysql_ssl_verify yesterday\n' "$encpass" | seed cver2 config
printf 'db_pass %s\ncver 2\ndb_user gw\ndb_name gateway\n' "$encpass" | seed cver2-late config
printf 'cver 2\ndb_pass QUJD\ndb_pass %sAAAA\n' "$encpass" | seed cver2-bad config
printf 'db_host h\r\ndb_user u\r\ndb_pass p\r\ndb_name n\r\ndb_port /run/mysqld/mysqld.sock\r\n' | seed crlf config
printf 'db_host\tx\n  db_user  u\ndb_pass \t \ncookie_expiration -5\ncookie_expiration 60\nmysql_ssl_ca /etc/ca.pem\ndb_port 3306 \n\n\n' | seed odd config
{ for i in $(seq 1 120); do printf '# %066d\n' "$i"; done; printf 'db_user gw\ndb_pass secret\ndb_name gateway\n'; } | seed past-8191 config

# ---- keyrecord ----
cp testkeys/keyrecord "$c/keyrecord/seed-valid"
sed 's/$/\r/' testkeys/keyrecord | seed crlf keyrecord
grep -v '^kp ' testkeys/keyrecord | seed no-kp keyrecord
printf 'sslt a\npslt b\nprke QUJD\nkp c\nkp d\n' | seed twice keyrecord
printf '# c\n\nsslt 0123456789012345678901234567890123456789\npslt x\nprke y\nkp z\nother 1\n' | seed long keyrecord
{ grep -v '^prke ' testkeys/keyrecord; printf 'prke %s\n' "$(head -c 8191 /dev/zero | tr '\0' 'A')"; } | seed prke-8191 keyrecord
{ grep -v '^prke ' testkeys/keyrecord; printf 'prke %s\n' "$(head -c 8192 /dev/zero | tr '\0' 'A')"; } | seed prke-8192 keyrecord

# ---- base64: mode byte (even: decode the rest; odd: encode it, with two
# bytes choosing the capacity) ----
{ printf '\0'; printf 'hello world' | openssl base64 -A; } | seed decode base64
{ printf '\0'; head -c 100 testkeys/keyrecord | openssl base64 -A; } | seed decode-long base64
{ printf '\0+ '; printf 'ab' | openssl base64 -A; } | seed plus-blank base64
printf '\0QQ==QUI=QUJD' | seed padded-groups base64
printf '\0QQ=x' | seed eq-then-letter base64
printf '\0QUJ' | seed short base64
printf '\0QU\nJD' | seed newline base64
{ printf '\1'; le16 4; printf 'abc'; } | seed encode base64
{ printf '\1'; le16 $((0x8000 + 3)); printf 'abc'; } | seed encode-small base64

# ---- confvalue: mode byte: 0 any text; 1 two bytes of capacity, then the
# text; 2 48 bytes of vector and skipped field, then the plain value; 3 a
# length byte, the key text, then a fixed value ----
{ printf '\0'; printf '%s' "$encpass"; } | seed value confvalue
{ printf '\0'; printf 'password' | kt encrypt-config-value | tr -d '\n'; } | seed value2 confvalue
{ printf '\0'; head -c 64 /dev/zero | openssl base64 -A; } | seed zero-block confvalue
{ printf '\0'; head -c 48 /dev/zero | openssl base64 -A; } | seed no-block confvalue
{ printf '\0'; head -c 4096 /dev/zero | tr '\0' 'A'; } | seed text-4096 confvalue
{ printf '\1'; le16 257; printf '%s' "$encpass"; } | seed cap confvalue
{ printf '\1'; le16 8; printf '%s' "$encpass"; } | seed cap-small confvalue
{ printf '\2'; head -c 48 /dev/zero; printf 'plain password'; } | seed round-trip confvalue
{ printf '\3\030'; cat testkeys/ck; } | seed key confvalue
{ printf '\3\030'; openssl rand -base64 18 | tr -d '\n'; } | seed key-other confvalue
{ printf '\3\004'; printf 'QUJD'; } | seed key-short confvalue

# ---- privdecrypt: mode byte (even: value text; odd: plain value made into
# a value here), two bytes of maxlen ----
pub=$work/pub.pem
grep '^pbke ' testkeys/keyrecord | cut -d' ' -f2- | openssl base64 -d -A > "$pub"
{ printf '\0'; le16 2048; printf 'server password' | kt encrypt-value | tr -d '\n'; } | seed bvkeytool privdecrypt
{ printf '\0'; le16 257; printf 'x' | kt encrypt-value | tr -d '\n'; } | seed maxlen-257 privdecrypt
{ printf '\0'; le16 2048; head -c 300 /dev/urandom | base64 -w0 | kt encrypt-value | tr -d '\n'; } | seed two-blocks privdecrypt
{ printf '\0'; le16 2048; printf 'openssl value' | openssl pkeyutl -encrypt -pubin -inkey "$pub" \
    -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha1 -pkeyopt rsa_mgf1_md:sha1 | openssl base64 -A; } | seed openssl privdecrypt
{ printf '\0'; le16 2048; head -c 300 /dev/zero | openssl base64 -A; } | seed garbled privdecrypt
{ printf '\1'; le16 1000; printf 'made here'; } | seed made privdecrypt
{ printf '\1'; le16 257; head -c 428 /dev/zero | tr '\0' 'p'; } | seed made-two privdecrypt
# values of more than eight blocks: a 4096-bit key as ssh-keygen writes it,
# in 214-byte pieces, for a buffer of SSHKEY_LEN and for one of 512 bytes
ssh-keygen -q -t rsa -b 4096 -N '' -C 'server key' -f "$work/rsa4096" >/dev/null
split -b 214 -a 3 "$work/rsa4096" "$work/piece."
for p in "$work"/piece.*; do
  openssl pkeyutl -encrypt -pubin -inkey "$pub" -in "$p" \
    -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha1 -pkeyopt rsa_mgf1_md:sha1
done > "$work/rsa4096.bin"
{ printf '\0'; le16 8192; openssl base64 -A < "$work/rsa4096.bin"; } | seed sshkey-4096 privdecrypt
{ printf '\0'; le16 512; openssl base64 -A < "$work/rsa4096.bin"; } | seed sshkey-4096-maxlen-512 privdecrypt
{ printf '\1'; le16 8192; head -c $((38 * 214)) /dev/zero | tr '\0' 'k'; } | seed made-38 privdecrypt

# ---- sshkey: two bytes of capacity (signed), then the file ----
ssh-keygen -q -t ed25519 -N '' -C 'fuzz seed key' -f "$work/ed" >/dev/null
ssh-keygen -q -t rsa -b 2048 -N '' -C 'rsa seed' -f "$work/rsa" >/dev/null
{ le16 200; cat "$work/ed.pub"; } | seed ed25519 sshkey
{ le16 600; cat "$work/rsa.pub"; } | seed rsa sshkey
{ le16 100; tr -d '\n' < "$work/ed.pub" | cut -d' ' -f1,2; printf '   \t'; } | seed no-comment sshkey
{ le16 50; printf '\nssh-ed25519 AAAA\n'; } | seed empty-first-line sshkey
{ le16 50; printf 'ssh-ed25519 AA*A comment\r\n'; } | seed not-base64 sshkey

# ---- text: op byte (trim, strtr, is_numeric, safe_strncpy, safe_strncat by
# op % 5), two bytes of size, two bytes of characters, then the text ----
printf '\0\0\0\0\0 \t a b \r\n' | seed trim text
printf '\1\1\0  _a  b  c' | seed strtr text
printf '\1\0\0  _a_ b' | seed strtr-plain text
printf '\2\3\0\0\00012a' | seed numeric text
printf '\3\4\0A\0abcdefghij' | seed copy text
printf '\4\5\0\1\0abcdef' | seed cat text

# ---- logstream: a length byte and sslt, a length byte and pslt, then the
# log ----
printf 'Last login: today\n$ ls\nfile1 file2\n' > "$work/plain"
head -c 2500 /dev/urandom | base64 >> "$work/plain"
"$keytool" encrypt-log "$work/plain" "$work/log" 2>/dev/null
sslt=$(grep '^sslt ' testkeys/keyrecord | cut -d' ' -f2-)
pslt=$(grep '^pslt ' testkeys/keyrecord | cut -d' ' -f2-)
{ printf "\\$(printf %03o ${#sslt})%s\\$(printf %03o ${#pslt})%s" "$sslt" "$pslt"; head -c 3000 "$work/log"; } | seed bvkeytool logstream
{ printf '\5sslt1\10pslt0000'; printf 'hello' | openssl enc -rc4 -provider legacy -provider default -nosalt -pass pass:x 2>/dev/null; } | seed openssl logstream
printf '\0\0' | seed empty logstream
{ printf '\1s\1p'; head -c 1023 /dev/zero; } | seed one-chunk logstream


# ---- guard: a byte of error room, then the stored rule (Base64 of the
# pattern) ----
b64() { openssl base64 -A; }
rule() { { printf "\\$(printf %03o "$2")"; b64; } | seed "$1" guard; }
printf '^rm -rf /' | rule rm 100
printf '^(shutdown|reboot|halt)( |$)' | rule alternatives 100
printf 'sudo +su( -)?$' | rule sudo 0
printf '[[:alpha:]]+[[:digit:]]{2,5}' | rule classes 20
printf '(a)\\1' | rule backref 100
printf '(' | rule open-paren 100
printf 'a{1,2' | rule open-brace 7
printf '[z-a]' | rule bad-range 1
printf '\\' | rule trailing-backslash 159
printf 'x%.0s' $(seq 1 4096) | rule len-4096 50
printf 'x%.0s' $(seq 1 4097) | rule len-4097 50
printf 'ab\0cd' | rule zero-inside 50
{ printf '\144+ '; printf 'ab' | b64; } | seed plus-blank guard
printf '\144QQ' | seed no-bytes guard
printf '\144QQ==' | seed one-byte guard
printf '\144@@@@' | seed not-base64 guard

# ---- cpurl: a mode byte (odd: the password masked), two bytes marking
# null parts, two bytes of buffer size (see the target), then the nine
# parts separated by zero bytes: protocol, host, port, request path, user
# field, user name, password field, password, extra parameters ----
# url NAME MODE NULLS SLACK PART...
url() {
  local name=$1 mode=$2 nulls=$3 slack=$4; shift 4
  { printf "\\$(printf %03o "$mode")"; le16 "$nulls"; le16 "$slack"; printf '%s\0' "$@"; } | seed "$name" cpurl
}
url short 0 0 4 https panel.example 8443 /login.php user admin pass 'p@ss&w=rd #%+/:' ''
url long 0 0 4 https panel.example 8443 /login.php user admin pass secret 'lang=en&theme=dark'
url masked 1 0 4 http 10.0.0.7 80 / u 'Jörg Müller' p 'S3cretValue9' 'x=1'
url nulls 0 $((1 | 4 | 32 | 256)) 4 https h 1 /p uf name pf pw extra
url tight 0 0 3 https h 443 /p u n p w ''
url small 0 0 $((0x8000 | 10)) https panel.example 8443 /login.php user admin pass secret ''
{ printf '\0'; le16 0; le16 4; printf '%s\0' https h 443 / u; head -c 120 /dev/urandom | tr -d '\0'; printf '\0p\0'; \
  for i in $(seq 1 255); do printf "\\$(printf %03o "$i")"; done; printf '\0e=1'; } | seed bytes cpurl

# ---- statement: a mode byte (odd: the server runs without backslash
# escapes), two bytes of padding before the value, then the value ----
# value NAME MODE PAD: stdin is the value
value() { { printf "\\$(printf %03o "$2")"; le16 "$3"; cat; } | seed "$1" statement; }
printf "O'Brien \"quoted\" back\\\\slash" | value quotes 0 0
printf "O'Brien \"quoted\" back\\\\slash" | value quotes-nobackslash 1 0
printf "'; DROP TABLE bv_users; --" | value drop 0 10
printf '%%s%%n%%%%_%%' | value percent 0 0
printf 'a\0b\032c\r\n\t\b' | value controls 0 0
printf '\303\050\377\376\342\202\050\360\237\230\200' | value invalid-utf8 0 0
for i in $(seq 0 255); do printf "\\$(printf %03o "$i")"; done | value all-bytes 0 0
for i in $(seq 1 255); do printf "\\$(printf %03o "$i")"; done | value all-bytes-nobackslash 1 0
# statements at their bound (41000 bytes with the terminator): the head
# is 51 bytes and the padding, the tail 2
printf "ab'c" | value at-bound 0 $((41000 - 1 - 51 - 2 - 5))
printf "ab'c" | value over-bound 0 $((41000 - 51 - 2 - 5))
printf "''''" | value quotes-at-bound 1 $((41000 - 1 - 51 - 2 - 8))

# ---- seccode: a mode byte; even: the stored text, a zero byte, the typed
# code (bits 1-2 of the mode make one of them null); odd: a kind byte (the
# hashing method, or the old form), 16 salt bytes, the typed code ----
sslt=$(grep '^sslt ' testkeys/keyrecord | cut -d' ' -f2-)
hex_of() { printf '%s%s' "$sslt" "$1" | head -c 255 | sha1sum | cut -d' ' -f1; }
code=739104
hex=$(hex_of "$code")
# stored NAME STORED CODE [MODE]
stored() { { printf "\\$(printf %03o "${4:-0}")"; printf '%s\0%s' "$2" "$3"; } | seed "$1" seccode; }
stored sha512 "$(mkpasswd -m sha512crypt -R 1000 "$hex")" "$code"
stored sha256 "$(mkpasswd -m sha256crypt -R 1000 "$hex")" "$code"
stored yescrypt "$(mkpasswd -m yescrypt -R 1 "$hex")" "$code"
stored bcrypt "$(mkpasswd -m bcrypt -R 4 "$hex")" "$code"
stored md5 "$(mkpasswd -m md5crypt "$hex")" "$code"
stored des "$(mkpasswd -m descrypt "$hex")" "$code"
stored old-form "$hex" "$code"
stored wrong-code "$(mkpasswd -m sha512crypt -R 1000 "$hex")" 739105
stored upper-old-form "$(printf '%s' "$hex" | tr a-f A-F)" "$code"
stored failure-token '*0' "$code"
stored locked '!' "$code"
stored empty '' "$code"
stored null-stored x "$code" 2
stored null-code x "$code" 4
long=$(printf '9%.0s' $(seq 1 300))
stored long-code "$(mkpasswd -m sha512crypt -R 1000 "$(hex_of "$long")")" "$long"
for k in 0 1 2 3 4 5 6 7 8 9 10 11; do
  { printf "\\001\\$(printf %03o "$k")"; head -c 16 /dev/urandom; printf '%s' "$code"; } | seed "made-$k" seccode
done

for t in $targets; do
  echo "$t: $(ls "$c/$t" | wc -l) files"
done
