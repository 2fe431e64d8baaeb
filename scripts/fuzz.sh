#!/usr/bin/env bash
# fuzz.sh SECONDS [NAME...]: builds the fuzz targets (clang, build-fuzz) and
# runs each for SECONDS, starting from its seeds in fuzz/corpus/NAME. Fails
# when any target finds a crash, a sanitizer report, a leak or a stall; the
# input that did it is left in build-fuzz/findings/NAME/.
# FUZZ_JOBS: targets run at once (default: the number of cores, at most 4).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lock.sh
seconds=${1:?usage: fuzz.sh SECONDS [NAME...]}
shift

scripts/deps.sh all
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DGATEWAY_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$(nproc)"

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for bin in build-fuzz/fuzz/fuzz_*; do names+=("${bin##*/fuzz_}"); done
fi
jobs=${FUZZ_JOBS:-$(nproc)}
[ "$jobs" -gt 4 ] && [ -z "${FUZZ_JOBS:-}" ] && jobs=4

export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_one() {
  local name=$1
  local work=build-fuzz/corpus/$name findings=build-fuzz/findings/$name
  rm -rf "$findings"
  mkdir -p "$work" "$findings" build-fuzz/logs
  # New inputs go to the first directory; the seeds in the repo stay as they are.
  # Streams of several connections need room for more than a buffer each.
  local max_len=4096
  [ "$name" = tcp ] && max_len=8192
  local rc=0
  "build-fuzz/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=$max_len \
    -print_final_stats=1 -artifact_prefix="$findings/" \
    "$work" "fuzz/corpus/$name" >"build-fuzz/logs/$name.log" 2>&1 || rc=$?
  echo "$rc" >"build-fuzz/logs/$name.rc"
}

for name in "${names[@]}"; do
  [ -x "build-fuzz/fuzz/fuzz_$name" ] || { echo "no fuzz target $name"; exit 1; }
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  echo "fuzzing $name for ${seconds}s"
  run_one "$name" &
done
wait

failed=0
for name in "${names[@]}"; do
  rc=$(cat "build-fuzz/logs/$name.rc")
  log=build-fuzz/logs/$name.log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ "$rc" -eq 0 ] && [ -z "$(ls -A "build-fuzz/findings/$name")" ]; then
    printf '%-6s %12s executions, no finding\n' "$name" "${runs:-?}"
  else
    printf '%-6s FINDING after %s executions (exit %s); log %s\n' "$name" "${runs:-?}" "$rc" "$log"
    ls "build-fuzz/findings/$name"
    grep -m1 -A12 -E '^==[0-9]+==ERROR|runtime error|deadly signal|ALARM|out-of-memory' "$log" || tail -20 "$log"
    failed=1
  fi
done
exit $failed
