# Shared set-up of the benchmarks: a throwaway installation (key record and
# whatever the command's start-up needs) in a work directory.

bench_env() {  # WORKDIR BUILD_DIR
  local work=$1 build=$2
  "$build/bvkeytool" init "$work/bvl.key" 2>/dev/null
  export BRIVANE_KEY_FILE="$work/bvl.key"
}

bench_log_key() {  # KEY_RECORD: the log key as hex, computed with openssl
  local rec=$1 sslt pslt
  sslt=$(sed -n 's/^sslt //p' "$rec")
  pslt=$(sed -n 's/^pslt //p' "$rec" | head -c 8)
  { printf '%s' "$sslt"; printf '%s' "$pslt"; } | openssl dgst -sha1 -binary | openssl dgst -sha1 -binary | head -c 16 | od -An -v -tx1 | tr -d ' \n'
}
