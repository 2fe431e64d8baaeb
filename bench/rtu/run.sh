#!/usr/bin/env bash
# RTU turnaround of the gateway on a paced RS-485 line, at 9600 and 115200
# baud: from the last byte of each supported request to the first byte of
# its reply. Goal: 500 us at most for every request.
#
#   bench/rtu/run.sh [BUILD_DIR]      (default build-plain, then build)
# Environment: REPEATS (requests of each kind, default 40), BAUDS.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-}
if [ -z "$build" ]; then
  for d in build-plain build; do [ -x "$d/bench/rtu/rtu_turnaround" ] && build=$d && break; done
fi
[ -n "$build" ] && [ -x "$build/bench/rtu/rtu_turnaround" ] || { echo "build first (scripts/build.sh plain)" >&2; exit 1; }

status=0
for baud in ${BAUDS:-9600 115200}; do
  "$build/bench/rtu/rtu_turnaround" "$build/gateway" "$baud" "${REPEATS:-40}" || status=1
  echo
done
exit $status
