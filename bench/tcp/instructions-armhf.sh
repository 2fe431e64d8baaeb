#!/usr/bin/env bash
# Instructions per request of the board build (armhf) of the gateway's TCP
# server, counted under qemu-arm by the plugin qemu_insn.c, per guest
# thread: the growth of the busiest thread's count over REQUESTS requests
# from one master (one outstanding), divided by REQUESTS.
#
#   bench/tcp/instructions-armhf.sh [BUILD_ARM_DIR] [BUILD_DIR]   (build-arm, build-plain)
# Needs qemu-arm and the plugin header of the same qemu version: QEMU_PLUGIN_H
# (default: fetched from Debian's qemu source with apt-get source).
set -euo pipefail
cd "$(dirname "$0")/../.."
arm=${1:-build-arm}
build=${2:-build-plain}
requests=${REQUESTS:-20000}
kinds=${KINDS:-fc3:10 fc3:125 fc16:100 fc15:800 fc1:2000}
addr=${ADDR:-0} # the requests' protocol address, as in instructions.sh
[ -x "$arm/gateway" ] || { echo "build the board gateway first (scripts/arm.sh build)" >&2; exit 1; }
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

source bench/tcp/qemu_insn.sh

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port=$((20000 + RANDOM % 20000))
GATEWAY_TCP_PORT=$port VBOARD_GATEWAY="$arm/gateway" \
  VBOARD_EMULATOR="qemu-arm -plugin $work/insn.so,out=$work/counts,trigger=$work/trigger" \
  "$build/vboard/vboard" run "$work/board" >"$work/vboard.log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do port_open "$port" && break; sleep 0.1; done
printf '%-10s %14s   (armhf instructions per request under qemu-arm, %d requests)\n' request gateway "$requests"
for kind in $kinds; do
  "$build/bench/tcp/tcp_load" -r "$kind" -a "$addr" -n 200 127.0.0.1 "$port" 1 1 1 1 >/dev/null
  counts "$work/a"
  "$build/bench/tcp/tcp_load" -r "$kind" -a "$addr" -n "$requests" 127.0.0.1 "$port" 1 1 1 1 >/dev/null
  counts "$work/b"
  # Per thread, the growth over the counted requests; the TCP server's is the largest.
  join "$work/a" "$work/b" | awk -v k="$kind" -v n="$requests" \
    '{ d = $3 - $2; if (d > best) best = d } END { printf "%-10s %14.0f\n", k, best / n }'
done
