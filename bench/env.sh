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
