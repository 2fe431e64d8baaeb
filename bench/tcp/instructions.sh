#!/usr/bin/env bash
# User-space instructions per request of the gateway's Modbus TCP server
# and of the libmodbus reference server, counted by callgrind on a fixed
# number of requests from one master (one request outstanding), so that
# the figure does not depend on how busy the machine is. Prints one line
# per request kind and, with TOP=N, each server's N costliest functions.
#
#   bench/tcp/instructions.sh [BUILD_DIR]     (default build-plain)
# Environment: REQUESTS (20000 a kind), TOP (0), KINDS (the five below),
# ADDR (the requests' protocol address, 0: from 40001, over the clock and
# temperature groups for 11 registers or more; 100 touches no group).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-plain}
[ -x "$build/bench/tcp/tcp_load" ] || { echo "build first (scripts/build.sh plain)" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is missing (scripts/deps.sh)" >&2; exit 1; }
requests=${REQUESTS:-20000}
top=${TOP:-0}
kinds=${KINDS:-fc3:10 fc3:125 fc16:100 fc15:800 fc1:2000}
load="$build/bench/tcp/tcp_load"
addr=${ADDR:-0}

work=$(mktemp -d)
gw_port=$((20000 + RANDOM % 20000))
ref_port=$((gw_port + 1))
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$work"; [ -n "${KEEP:-}" ] && echo "kept $work" >&2
}
trap cleanup EXIT

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_port() {
  for _ in $(seq 600); do port_open "$1" && return 0; sleep 0.1; done
  echo "nothing listens on port $1" >&2; exit 1
}

# Instrumentation starts switched off and is switched on only around the
# counted requests; --separate-threads keeps the TCP server's thread apart
# from the gateway's others.
cg="valgrind --tool=callgrind --separate-threads=yes --instr-atstart=no"
GATEWAY_TCP_PORT=$gw_port VBOARD_WATCHDOG_TIMEOUT=120 \
  VBOARD_EMULATOR="$cg --callgrind-out-file=$work/gw.out" \
  "$build/vboard/vboard" run "$work/board" >"$work/vboard.log" 2>&1 &
pids+=($!)
$cg --callgrind-out-file="$work/ref.out" "$build/bench/tcp/tcp_ref_server" "$ref_port" >"$work/ref.log" 2>&1 &
ref_pid=$!
pids+=($ref_pid)
wait_port "$gw_port"
wait_port "$ref_port"
gw_pid=$(cat "$work/board/gateway.pid")

# Instrumentation on from here; each count is what callgrind gathered
# between zeroing its counters and dumping them.
callgrind_control -i on "$gw_pid" >/dev/null 2>&1
callgrind_control -i on "$ref_pid" >/dev/null 2>&1

# count PID OUTFILE PORT KIND -> instructions of the thread that served TCP, its dump
count() {
  local pid=$1 out=$2 port=$3 kind=$4 f total best=0 bestf=
  "$load" -r "$kind" -a "$addr" -n 200 127.0.0.1 "$port" 1 1 1 1 >/dev/null  # warm up
  rm -f "$out"*
  callgrind_control -z "$pid" >/dev/null 2>&1
  "$load" -r "$kind" -a "$addr" -n "$requests" 127.0.0.1 "$port" 1 1 1 1 >/dev/null
  callgrind_control -d "$kind" "$pid" >/dev/null 2>&1
  # One dump a thread: the server's is the one with the most instructions.
  for f in "$out"*; do
    total=$(awk '/^summary:/ {print $2}' "$f")
    [ "${total:-0}" -gt "$best" ] && best=$total && bestf=$f
  done
  mv "$bestf" "$work/$kind.$(basename "$out")"
  echo "$best $work/$kind.$(basename "$out")"
}

printf '%-10s %14s %14s %8s   (user-space instructions per request, %d requests from address %d, callgrind)\n' \
  request gateway libmodbus ratio "$requests" "$addr"
tops=()
for kind in $kinds; do
  read -r g gf < <(count "$gw_pid" "$work/gw.out" "$gw_port" "$kind")
  read -r r rf < <(count "$ref_pid" "$work/ref.out" "$ref_port" "$kind")
  awk -v k="$kind" -v g="$g" -v r="$r" -v n="$requests" \
    'BEGIN { printf "%-10s %14.0f %14.0f %8.2f\n", k, g / n, r / n, g / r }'
  if [ "$top" -gt 0 ]; then
    for side in gateway:$gf libmodbus:$rf; do
      tops+=("== $kind, ${side%%:*}: costliest functions (instructions per request, self cost)")
      tops+=("$(callgrind_annotate --threshold=100 "${side#*:}" 2>/dev/null |
        awk -v n="$requests" -v top="$top" '/^-+$/ {sep++; next} sep >= 3 && NF >= 2 && $1 ~ /^[0-9,]+$/ && shown < top {
          v = $1; gsub(",", "", v); $1 = ""; printf "  %8.1f %s\n", v / n, $0; shown++ }')")
    done
  fi
done
for t in "${tops[@]}"; do echo "$t"; done
