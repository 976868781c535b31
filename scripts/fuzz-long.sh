#!/bin/sh
# The fuzz targets for longer than the test run: FUZZ_SECONDS each (default 300), from the seeds of the
# short run, new inputs kept in the build folder. Prints each target's executions; fails on a crash.
set -eu
seconds=${FUZZ_SECONDS:-300}
folder=build/sanitize/native/mls_fuzz
ctest --preset fuzz -R mls_fuzz.corpus >/dev/null
run() {
  name=$1
  shift
  log=$folder/$name.log
  if ! "$folder/$name" -max_total_time="$seconds" -print_final_stats=1 -seed=0 "$@" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "$name: failed (log: $log)"
    exit 1
  fi
  echo "$name: $(sed -n 's/^stat::number_of_executed_units: *//p' "$log") executions in $seconds s"
}
run mls-fuzz-decoders -max_len=1048576 "$folder/fresh" "$folder/seeds"
mkdir -p "$folder/fresh_requests"
run mls-fuzz-requests -max_len=65536 "$folder/fresh_requests" native/mls_fuzz/request_seeds
