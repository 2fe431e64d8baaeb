#!/usr/bin/env bash
# busy.sh [-c CPUS] COMMAND...: runs COMMAND on a busy machine, with 4 busy
# processes per core it may use beside it, each a `stress-ng --cpu 1` in a
# session of its own (setsid), as unrelated services on a shared host are:
# the scheduler then gives COMMAND's session no more than any one of them.
# With CPUS (taskset -c) COMMAND and the busy processes are held to those
# cores. Prints COMMAND's status and wall time; the busy processes go when it
# ends, however it ends. How the tests are shown to pass on a loaded or small
# machine, for example:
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
busy=$((4 * cores))

# Each busy process leads its own session and process group (a background
# child of a script is no group leader, so setsid needs no fork and its pid
# is the group's): the group goes, stress-ng's worker with it.
groups=()
cmd=""
stop_busy() {
  for g in "${groups[@]}"; do
    kill -TERM -- "-$g" 2>/dev/null || true
  done
  for g in "${groups[@]}"; do
    wait "$g" 2>/dev/null || true
  done
  groups=()
}
# A signal to busy.sh ends COMMAND too, then the busy processes.
on_signal() {
  if [ -n "$cmd" ]; then
    kill "-$1" "$cmd" 2>/dev/null || true
    wait "$cmd" 2>/dev/null || true
  fi
  exit "$2"
}
trap stop_busy EXIT
trap 'on_signal INT 130' INT
trap 'on_signal TERM 143' TERM
trap 'on_signal HUP 129' HUP
for ((i = 0; i < busy; ++i)); do
  setsid "${pin[@]}" stress-ng --cpu 1 --timeout 0 --quiet </dev/null &
  groups+=("$!")
done

start=$(date +%s)
rc=0
# COMMAND runs in the background so that a signal is acted on at once; it
# keeps Ctrl-C and the standard input as in the foreground.
(
  trap - INT QUIT
  exec "${pin[@]}" "$@" <&0
) <&0 &
cmd=$!
wait "$cmd" || rc=$?
cmd=""
echo "busy.sh: '$*' beside $busy busy processes (stress-ng --cpu 1, a session each)${pin[*]:+ (${pin[*]})}: status $rc, $(($(date +%s) - start)) s"
exit $rc
