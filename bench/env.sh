# shellcheck shell=bash
# Shared set-up of the benchmarks: a throwaway installation (key record and
# whatever the command's start-up needs: configuration, database server,
# schema and settings; see scripts/provision.sh) in a work directory.
# BENCH_STOP is the command that stops its database server.

bench_env() {  # WORKDIR BUILD_DIR
  local work=$1 build=$2
  BENCH_STOP="scripts/dbservers.sh stop '$work/db'"
  scripts/provision.sh "$work" "$build"
  # shellcheck disable=SC1091
  . "$work/env.sh"
}

bench_log_key() {  # KEY_RECORD: the log key as hex, computed with openssl
  local rec=$1 sslt pslt
  sslt=$(sed -n 's/^sslt //p' "$rec")
  pslt=$(sed -n 's/^pslt //p' "$rec" | head -c 8)
  { printf '%s' "$sslt"; printf '%s' "$pslt"; } | openssl dgst -sha1 -binary | openssl dgst -sha1 -binary | head -c 16 | od -An -v -tx1 | tr -d ' \n'
}

# ---- the database benchmarks ----

# Their start (sets root, build and work): a work directory that is removed
# at exit with its servers, the installation provisioned in it, and the
# servers' settings read in.
bench_db_start() {  # BUILD_DIR
  root=$PWD
  build=$(cd "$1" && pwd)
  [ -f "$build/libbrivane.so" ] || { echo "build first: $build" >&2; exit 1; }
  work=$(mktemp -d)
  trap '"$root/scripts/dbservers.sh" stop "$work/db"; rm -rf "$work"' EXIT
  scripts/provision.sh "$work" "$build"
  # shellcheck disable=SC1091
  . "$work/env.sh"
  # shellcheck disable=SC1091
  . "$work/db/servers.env"
  export BENCH_SOCKET=$BVDB_MAIN_SOCKET BENCH_USER=$BVDB_USER BENCH_PASS=$BVDB_PASS BENCH_DB=gateway
}

bench_flags="-O2 -Wall -Wextra -Werror"

bench_cc_lib() {  # SOURCE OUTPUT: a C program linking the library
  # shellcheck disable=SC2046,SC2086
  cc $bench_flags -I include $(pkg-config --cflags libmariadb openssl) "$1" -o "$2" \
    -L "$build" -Wl,-rpath,"$build" -lbrivane $(pkg-config --libs libmariadb openssl)
}

bench_cc() {  # SOURCE OUTPUT PACKAGE...: a C program on those packages alone
  local src=$1 out=$2; shift 2
  # shellcheck disable=SC2046,SC2086
  cc $bench_flags $(pkg-config --cflags "$@") "$src" -o "$out" $(pkg-config --libs "$@")
}

# The main server's database, and the cluster peer's once bench_peer ran.
sql() { MYSQL_PWD=$BVDB_PASS mariadb --no-defaults --protocol=socket --socket="$BVDB_MAIN_SOCKET" -u"$BVDB_USER" gateway "$@"; }
psql() { MYSQL_PWD=$BVDB_PASS mariadb --no-defaults --protocol=tcp -h 127.0.0.1 -P "$peer_port" -u"$BVDB_USER" "$@"; }

# The cluster peer (sets peer_port): a second server with the same account,
# database and schema, and the cluster rows of the main server pointing at
# it with the link up and nothing waiting.
bench_peer() {
  peer_port=$(scripts/dbservers.sh up "$work/db" peer)
  psql -e "CREATE DATABASE gateway"
  sed "s/{prefix}/bv_/g" schema/schema.sql | psql gateway
  sql -e "DELETE FROM bv_settings WHERE name IN ('remote_ip','remote_dbhost','remote_dbport','connected','local_changes');
    INSERT INTO bv_settings (name, value) VALUES ('remote_ip','127.0.0.1'), ('remote_dbhost','127.0.0.1'),
    ('remote_dbport','$peer_port'), ('connected','Y'), ('local_changes','N')"
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

# The line of a comparison: the medians of column COLUMN (microseconds) of
# the library's and the floor's batches of ITERATIONS calls, and their ratio.
bench_ratio() {  # NAME ITERATIONS LIB_FILE FLOOR_FILE [COLUMN]
  local lib flo
  lib=$(cut -d' ' -f"${5:-1}" "$3" | median)
  flo=$(cut -d' ' -f"${5:-1}" "$4" | median)
  awk -v a="$lib" -v b="$flo" -v n="$2" -v op="$1" 'BEGIN {
    printf "%s, median of 3 x %d: library %.0f us, floor %.0f us, ratio %.2f\n", op, n, a, b, a / b }'
}
