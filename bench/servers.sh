#!/bin/bash
# Benchmark (not a test): two server directory operations against the floor
# of this design.
#
#   bench/servers.sh [BUILD_DIR] [ITERATIONS]    # defaults: build/normal 100
#
# load_server_details() in full mode on a server with four encrypted columns
# (password, switch password, an Ed25519 key and its pass phrase) and a saved
# private key (a 4096-bit RSA key and its pass phrase: 16 + 1 RSA blocks),
# with a control panel, a datacenter and a host; and get_server_by_name()
# through the access condition (one encrypted password, two additional
# addresses). bench/servers_calls.c is a C program linking the library
# (trace to /dev/null); bench/servers_floor.c runs the library's own
# statements (taken from its trace) on one connection over the same Unix
# socket, with the same RSA decryptions (key parsed per value), client
# library and OpenSSL only. Three alternating batches of ITERATIONS calls
# each; the medians and the ratio library/floor, of the wall time (the
# goal: within 1.2) and of the program's own CPU time (which leaves out the
# database server's share, the same on both sides, and so shows the
# library's own cost more steadily on a busy machine).
#
# BUILD_DIR defaults to build/normal (made by scripts/test.sh or demo.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
iters=${2:-100}
# shellcheck source=bench/env.sh
. bench/env.sh
bench_db_start "${1:-build/normal}"

# Stored values as the gateway writes them: RSA-OAEP (SHA-1) of 214-byte
# pieces under the installation's public key, by the openssl command line.
sed -n 's/^pbke //p' "$BRIVANE_KEY_FILE" | base64 -d >"$work/pub.pem"
enc() {  # FILE: the encrypted value of its bytes
  local d=$work/pieces
  rm -rf "$d" && mkdir "$d"
  split -b 214 -a 3 "$1" "$d/p."
  [ -s "$1" ] || : >"$d/p.aaa"
  for p in "$d"/p.*; do
    openssl pkeyutl -encrypt -pubin -inkey "$work/pub.pem" -pkeyopt rsa_padding_mode:oaep \
      -pkeyopt rsa_oaep_md:sha1 -pkeyopt rsa_mgf1_md:sha1 -in "$p"
  done | base64 -w0
}
enc_text() { printf '%s' "$1" >"$work/plain"; enc "$work/plain"; }
ssh-keygen -q -t ed25519 -N 'own-key-phrase' -C bench -f "$work/own"
ssh-keygen -q -t rsa -b 4096 -N 'saved-key-phrase' -C bench -f "$work/saved"

sql <<SQL
INSERT INTO bv_servergroups (id, name) VALUES (1, 'bench');
INSERT INTO bv_usergroup_servergroup_acls (usergroup_id, servergroup_id) VALUES (2, 1);
INSERT INTO bv_datacenters (id, name) VALUES (1, 'dc-bench');
INSERT INTO bv_controlpanels (id, protocol, port, request_uri, request_method, user_field, username, passwd_field, extra_vars)
  VALUES (1, 'https', '2083', '/login/', 'GET', 'user', 'cpadmin', 'pass', 'lang=en');
INSERT INTO bv_ssh_private_keys (id, name, ssh_key, passphrase)
  VALUES (1, 'deploy', '$(enc "$work/saved")', '$(enc_text saved-key-phrase)');
INSERT INTO bv_servers (id, name, host_id, servergroup_id, password, enable_ssh, ssh_port, ssh_user, comments, rackid,
  machineid, fingerprint, controlpanel_id, switch_user, switch_pass, switch_sudo, prompt1, prompt2, prompt3,
  use_dns, datacenter_id, ssh_key, passphrase, ssh_private_key_id, keep_password)
  VALUES (2, 'bench-host', 0, 1, NULL, 'Y', 22, 'root', NULL, NULL, NULL, NULL, NULL, NULL, NULL, 'N', NULL, NULL,
          NULL, 'N', NULL, NULL, NULL, NULL, 'N'),
         (1, 'bench-web', 2, 1, '$(enc_text 'Bench&Login#Pass 1')', 'Y', 2222, 'admin', 'web front end', 'R-12',
          'M-7781', 'ab:cd:ef', 1, 'root', '$(enc_text Switch-Root-Pass)', 'Y', 'login:', 'Password:', '#', 'N', 1,
          '$(enc "$work/own")', '$(enc_text own-key-phrase)', 1, 'N');
INSERT INTO bv_ips (server_id, ip, main) VALUES (1, '10.0.0.1', 1), (1, '10.0.0.101', 0), (1, 'fd00::1', 0),
  (2, '10.0.0.2', 1);
SQL

bench_cc_lib bench/servers_calls.c "$work/calls"
bench_cc bench/servers_floor.c "$work/floor" libmariadb openssl
export BENCH_SERVER_ID=1 BENCH_SERVER_NAME=bench-web BENCH_USER_ID=5 BENCH_USERGROUP_ID=2
export BENCH_STATEMENTS=$work/statements

# The floor runs the library's own statements, taken from its trace.
"$work/calls" 1 >/dev/null 2>"$work/trace"
{
  sed -n 's/^load_server_details(): Query: //p' "$work/trace"
  sed -n 's/^get_server_by_name(): Query: //p' "$work/trace"
  sed -n 's/^get_server_by_name(addl_ips): Query: //p' "$work/trace"
} >"$BENCH_STATEMENTS"
[ "$(wc -l <"$BENCH_STATEMENTS")" -eq 7 ] || { echo "expected 7 statements in the trace" >&2; exit 1; }

# warm-up, then alternate so that both see the same machine state
"$work/floor" 5 >/dev/null
"$work/calls" 5 >/dev/null 2>&1
: >"$work/lib"; : >"$work/flo"
for _ in 1 2 3; do
  "$work/calls" "$iters" 2>/dev/null >>"$work/lib"
  "$work/floor" "$iters" >>"$work/flo"
done
for op in "1:load_server_details (full, 4 encrypted columns and a saved key)" "3:get_server_by_name"; do
  col=${op%%:*} name=${op#*:}
  lib=$(cut -d' ' -f"$col" "$work/lib" | median)
  flo=$(cut -d' ' -f"$col" "$work/flo" | median)
  libc=$(cut -d' ' -f"$((col + 1))" "$work/lib" | median)
  floc=$(cut -d' ' -f"$((col + 1))" "$work/flo" | median)
  awk -v a="$lib" -v b="$flo" -v c="$libc" -v d="$floc" -v n="$iters" -v op="$name" 'BEGIN {
    printf "%s, median of 3 x %d: library %.0f us, floor %.0f us, ratio %.2f; CPU time of the program: library %.0f us, floor %.0f us, ratio %.2f\n", op, n, a, b, a / b, c, d, c / d }'
done
