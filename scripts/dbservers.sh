#!/bin/bash
# Throwaway MariaDB servers for the tests, the demo and the benchmarks.
#
#   scripts/dbservers.sh start DIR   create DIR, start the servers, write DIR/servers.env
#   scripts/dbservers.sh stop DIR    shut the servers down and remove DIR
#
# BVDB_SERVERS (default "main tls peer") chooses which servers start.
#
# Extra servers of one test's own (for tests that stop and start a server,
# which the shared ones never do), inside a started DIR:
#   scripts/dbservers.sh up DIR NAME [OPTION...]
#                                        start server NAME (created on first
#                                        use, same account and password, TCP
#                                        on 127.0.0.1); a restart keeps its
#                                        data and its port; prints the port;
#                                        OPTIONs go to mariadbd after the
#                                        usual ones
#   scripts/dbservers.sh down DIR NAME   shut server NAME down, keep its data
#   scripts/dbservers.sh remove DIR NAME shut it down and remove its data
#
# Servers (one function each; add a new one by writing start_NAME and adding
# NAME to SERVERS):
#   main  plain server on a Unix socket and a free port of 127.0.0.1
#   tls   server that accepts only TLS over TCP (Unix socket still allowed),
#         with a CA, a server certificate and a client certificate made by
#         openssl here
#   peer  the cluster peer: a plain server that the library reaches over TCP
#         on 127.0.0.1 (its socket is for the tests' own set-up)
#
# Every server runs from its own data directory under DIR, with no options
# file (--no-defaults) and nothing that touches a system service. Each has
# the account $BVDB_USER with all privileges; its password is random per
# start. DIR/servers.env (mode 0600) holds KEY=VALUE lines for the tests:
#   BVDB_USER BVDB_PASS
#   BVDB_<NAME>_SOCKET BVDB_<NAME>_PORT BVDB_<NAME>_PID   (NAME: MAIN, TLS, ...)
#   BVDB_TLS_CA BVDB_TLS_CAPATH BVDB_TLS_CLIENT_CERT BVDB_TLS_CLIENT_KEY
#   BVDB_TLS_SERVER_CERT BVDB_TLS_SERVER_KEY
# An extra server NAME writes DIR/NAME/port, DIR/NAME/pid and its socket is
# the one `sock NAME` names (DIR/NAME/mysqld.sock, or under DIR/sockdir).
set -euo pipefail
PATH=$PATH:/usr/sbin:/sbin

SERVERS=${BVDB_SERVERS:-main tls peer}
ACCOUNT=bvtest

die() { echo "dbservers: $*" >&2; exit 1; }

need() {
  for t in "$@"; do command -v "$t" >/dev/null 2>&1 || die "$t not found (scripts/packages.sh installs it)"; done
}

# A TCP port of 127.0.0.1 that nothing listens on right now.
free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$(( 20000 + RANDOM % 40000 ))
    if ! ss -Htln "sport = :$p" 2>/dev/null | grep -q .; then echo "$p"; return 0; fi
  done
  die "no free port found"
}

# One initialised data directory, copied for every server (the install step
# is the slow part).
template() {
  local t=$DIR/template
  if [ ! -d "$t" ]; then
    mariadb-install-db --no-defaults --datadir="$t" --user="$(id -un)" \
      --auth-root-authentication-method=normal --skip-test-db \
      --skip-name-resolve >"$DIR/install.log" 2>&1 || { cat "$DIR/install.log" >&2; die "mariadb-install-db failed"; }
  fi
  echo "$t"
}

# run_server NAME [mariadbd options...]: starts mariadbd for NAME on a free
# port and waits until it answers; retries on another port if the port was
# taken meanwhile.
run_server() {
  local name=$1; shift
  local d=$DIR/$name
  mkdir -p "$d"
  [ -d "$d/data" ] || cp -a "$(template)" "$d/data"
  local userarg=()
  [ "$(id -u)" -eq 0 ] && userarg=(--user=root)
  local port try
  for try in 1 2 3 4 5; do
    if [ -n "${RUN_PORT:-}" ]; then port=$RUN_PORT; else port=$(free_port); fi
    rm -f "$d/mysqld.pid" "$(sock "$name")"
    mariadbd --no-defaults "${userarg[@]}" --datadir="$d/data" --socket="$(sock "$name")" \
      --port="$port" --bind-address=127.0.0.1 --skip-name-resolve --pid-file="$d/mysqld.pid" \
      --log-error="$d/error.log" --tmpdir="$d" --innodb-buffer-pool-size=16M --innodb-log-file-size=8M \
      --performance-schema=OFF --skip-log-bin \
      --innodb-flush-log-at-trx-commit=0 --innodb-doublewrite=0 --innodb-file-per-table=OFF --sync-frm=0 --max-connections=200 \
      --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci "$@" \
      </dev/null >>"$d/stdout.log" 2>&1 &
    local pid=$!
    local i
    for i in $(seq 1 600); do
      if mariadb-admin --no-defaults --protocol=socket --socket="$(sock "$name")" -uroot ping >/dev/null 2>&1; then
        echo "$pid" >"$d/pid"
        echo "$port" >"$d/port"
        return 0
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    grep -q "Address already in use\|Can't start server: Bind" "$d/error.log" 2>/dev/null || break
  done
  tail -n 30 "$d/error.log" >&2 || true
  die "server $name did not start"
}

# Creates the test account on server NAME (through its socket, as root).
make_account() {
  mariadb --no-defaults --protocol=socket --socket="$(sock "$1")" -uroot <<EOF
CREATE USER '$ACCOUNT'@'%' IDENTIFIED BY '$PASS';
CREATE USER '$ACCOUNT'@'localhost' IDENTIFIED BY '$PASS';
GRANT ALL PRIVILEGES ON *.* TO '$ACCOUNT'@'%' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO '$ACCOUNT'@'localhost' WITH GRANT OPTION;
FLUSH PRIVILEGES;
EOF
}

# The Unix socket of server NAME. Socket paths are limited to 107 bytes; a
# DIR too deep for that gets its sockets in a short directory under /tmp,
# named in DIR/sockdir and removed by stop.
sock() {
  if [ -f "$DIR/sockdir" ]; then echo "$(cat "$DIR/sockdir")/$1.sock"; else echo "$DIR/$1/mysqld.sock"; fi
}

env_line() { printf '%s=%s\n' "$1" "$2" >>"$DIR/servers.env"; }

describe() {
  local name=$1 up
  up=$(echo "$name" | tr '[:lower:]' '[:upper:]')
  env_line "BVDB_${up}_SOCKET" "$(sock "$name")"
  env_line "BVDB_${up}_PORT" "$(cat "$DIR/$name/port")"
  env_line "BVDB_${up}_PID" "$(cat "$DIR/$name/pid")"
}

# CA, server certificate (127.0.0.1 and localhost) and client certificate.
make_certs() {
  local t=$DIR/certs
  mkdir -p "$t/capath"
  (
    cd "$t"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca-key.pem -out ca.pem -days 2 \
      -subj "/CN=brivane test CA" >/dev/null 2>&1
    openssl req -newkey rsa:2048 -nodes -keyout server-key.pem -out server.csr \
      -subj "/CN=localhost" >/dev/null 2>&1
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 2 \
      -extfile server.ext -out server.pem >/dev/null 2>&1
    openssl req -newkey rsa:2048 -nodes -keyout client-key.pem -out client.csr \
      -subj "/CN=$ACCOUNT" >/dev/null 2>&1
    openssl x509 -req -in client.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 2 \
      -out client.pem >/dev/null 2>&1
    cp ca.pem capath/
    openssl rehash capath >/dev/null 2>&1 || c_rehash capath >/dev/null 2>&1
    chmod 600 ./*-key.pem
  ) || die "cannot make the certificates"
  env_line BVDB_TLS_CA "$t/ca.pem"
  env_line BVDB_TLS_CAPATH "$t/capath"
  env_line BVDB_TLS_SERVER_CERT "$t/server.pem"
  env_line BVDB_TLS_SERVER_KEY "$t/server-key.pem"
  env_line BVDB_TLS_CLIENT_CERT "$t/client.pem"
  env_line BVDB_TLS_CLIENT_KEY "$t/client-key.pem"
}

start_main() {
  run_server main
  make_account main
  describe main
}

start_peer() {
  run_server peer
  make_account peer
  describe peer
}

start_tls() {
  make_certs
  local t=$DIR/certs
  run_server tls --ssl-ca="$t/ca.pem" --ssl-cert="$t/server.pem" --ssl-key="$t/server-key.pem" \
    --require-secure-transport=ON
  make_account tls
  describe tls
}

stop_server() {
  local d=$DIR/$1
  [ -f "$d/pid" ] || return 0
  local pid
  pid=$(cat "$d/pid")
  mariadb-admin --no-defaults --protocol=socket --socket="$(sock "$1")" -uroot shutdown >/dev/null 2>&1 \
    || kill "$pid" 2>/dev/null || true
  local i
  for i in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
}

cmd=${1:-}
DIR=${2:-}
[ -n "$cmd" ] && [ -n "$DIR" ] || die "usage: $0 start|stop DIR, or up|down|remove DIR NAME"

case $cmd in
  start)
    need mariadb-install-db mariadbd mariadb mariadb-admin openssl ss
    if [ -d "$DIR" ]; then "$0" stop "$DIR"; fi
    mkdir -p "$DIR"
    DIR=$(cd "$DIR" && pwd)
    chmod 700 "$DIR"
    if [ ${#DIR} -gt 80 ]; then mktemp -d /tmp/bvdb.XXXXXX >"$DIR/sockdir"; fi
    PASS=$(openssl rand -hex 12)
    : >"$DIR/servers.env"
    chmod 600 "$DIR/servers.env"
    env_line BVDB_USER "$ACCOUNT"
    env_line BVDB_PASS "$PASS"
    echo "$SERVERS" >"$DIR/started"
    ok=0
    trap '[ $ok = 1 ] || "$0" stop "$DIR"' EXIT
    for s in $SERVERS; do "start_$s"; done
    ok=1
    echo "dbservers: started ($SERVERS) in $DIR"
    ;;
  up)
    NAME=${3:-}
    [ -n "$NAME" ] && [ -f "$DIR/servers.env" ] || die "usage: $0 up DIR NAME (in a started DIR)"
    DIR=$(cd "$DIR" && pwd)
    case " $(cat "$DIR/started") " in *" $NAME "*) die "$NAME is a shared server";; esac
    PASS=$(sed -n 's/^BVDB_PASS=//p' "$DIR/servers.env")
    fresh=0
    [ -d "$DIR/$NAME/data" ] || fresh=1
    if [ -f "$DIR/$NAME/pid" ] && kill -0 "$(cat "$DIR/$NAME/pid")" 2>/dev/null; then
      cat "$DIR/$NAME/port"; exit 0
    fi
    # A restart keeps its port, so that settings naming it stay right.
    RUN_PORT=""
    [ -f "$DIR/$NAME/port" ] && RUN_PORT=$(cat "$DIR/$NAME/port")
    run_server "$NAME" "${@:4}" >&2
    [ $fresh = 1 ] && make_account "$NAME" >&2
    cat "$DIR/$NAME/port"
    ;;
  down|remove)
    NAME=${3:-}
    [ -n "$NAME" ] || die "usage: $0 $cmd DIR NAME"
    [ -d "$DIR" ] || exit 0
    DIR=$(cd "$DIR" && pwd)
    case " $(cat "$DIR/started" 2>/dev/null) " in *" $NAME "*) die "$NAME is a shared server";; esac
    stop_server "$NAME"
    rm -f "$DIR/$NAME/pid"
    [ "$cmd" = remove ] && rm -rf "${DIR:?}/$NAME"
    exit 0
    ;;
  stop)
    [ -d "$DIR" ] || exit 0
    DIR=$(cd "$DIR" && pwd)
    [ -f "$DIR/started" ] && SERVERS=$(cat "$DIR/started")
    for s in $SERVERS; do stop_server "$s"; done
    # extra servers of single tests that are still running
    for p in "$DIR"/*/pid; do
      [ -f "$p" ] || continue
      s=$(basename "$(dirname "$p")")
      case " $SERVERS " in *" $s "*) ;; *) stop_server "$s" ;; esac
    done
    if [ -f "$DIR/sockdir" ]; then rm -rf "$(cat "$DIR/sockdir")"; fi
    rm -rf "$DIR"
    ;;
  *) die "usage: $0 start|stop DIR, or up|down|remove DIR NAME" ;;
esac
