#!/usr/bin/env bash
# busy.sh [-c CPUS] COMMAND...: runs COMMAND on a busy machine, with
# stress-ng --cpu N beside it (N = the cores COMMAND may use), both held to
# CPUS (taskset -c) when given, and prints its status and wall time. How the
# tests are shown to pass on a loaded or small machine, for example:
#   scripts/busy.sh ./test.sh
#   scripts/busy.sh -c 0,1 ./test.sh
#   scripts/busy.sh -c 0,1 bash -c 'cd build-asan && ctest -j2 -LE soak'
set -euo pipefail
cd "$(dirname "$0")/.."
pin=()
if [ "${1:-}" = -c ]; then
  pin=(taskset -c "$2")
  shift 2
fi
[ $# -gt 0 ] || { echo "usage: $0 [-c CPUS] COMMAND..." >&2; exit 2; }
scripts/deps.sh run stress-ng
cores=$("${pin[@]}" nproc)
"${pin[@]}" stress-ng --cpu "$cores" --quiet &
stress=$!
trap 'kill "$stress" 2>/dev/null; wait "$stress" 2>/dev/null || true' EXIT
start=$(date +%s)
rc=0
"${pin[@]}" "$@" || rc=$?
echo "busy.sh: '$*' beside stress-ng --cpu $cores${pin[*]:+ (${pin[*]})}: status $rc, $(($(date +%s) - start)) s"
exit $rc
