#!/usr/bin/env bash
# RTU turnaround of the gateway on a paced RS-485 line, at 9600 and 115200
# baud: from the last byte of each supported request to the first byte of
# its reply. Goal: 500 us at most for every request.
#
#   bench/rtu/run.sh [BUILD_DIR]      (default build-plain, then build)
# Environment: REPEATS (requests of each kind, default 40), BAUDS, and
# GATEWAY_CORE / BENCH_CORE (default the last two cores): the gateway and the
# bench, which plays the line, each pinned to its own core, as the tails of
# the figures are the host's scheduling as much as the gateway's.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-}
if [ -z "$build" ]; then
  for d in build-plain build; do [ -x "$d/bench/rtu/rtu_turnaround" ] && build=$d && break; done
fi
[ -n "$build" ] && [ -x "$build/bench/rtu/rtu_turnaround" ] || { echo "build first (scripts/build.sh plain)" >&2; exit 1; }

cores=$(nproc)
gateway_core=${GATEWAY_CORE:-$((cores - 1))}
bench_core=${BENCH_CORE:-$((cores > 1 ? cores - 2 : 0))}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The gateway binary run pinned, through a wrapper the bench starts.
printf '#!/bin/sh\nexec taskset -c %s %q\n' "$gateway_core" "$(realpath "$build/gateway")" > "$work/gateway"
chmod +x "$work/gateway"

status=0
for baud in ${BAUDS:-9600 115200}; do
  taskset -c "$bench_core" "$build/bench/rtu/rtu_turnaround" "$work/gateway" "$baud" "${REPEATS:-40}" || status=1
  echo
done
exit $status
