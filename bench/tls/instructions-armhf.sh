#!/usr/bin/env bash
# Instructions per TLS handshake of the board build (armhf), full and
# resumed (session ticket), counted under qemu-arm by bench/tcp/qemu_insn.c
# per guest thread: the growth of the busiest thread's count (the TLS
# server's) between N and 2N handshakes from one client, divided by N, so
# that what a run costs once (the client's first full handshake before it
# resumes, start-up) drops out. Each handshake carries one request (reading
# 10 holding registers, a few hundred instructions).
# Then instructions per request on port 502 and port 802 at the load of
# REQUESTS (masters,depth; reading 10 holding registers), by the busiest
# thread's growth over a run of 2 s and one of 6 s: the difference of the
# two, divided by the difference of their requests, leaves the masters'
# handshakes out. Only the gateway's own instructions count, not the
# kernel's.
#
#   bench/tls/instructions-armhf.sh [BUILD_ARM_DIR] [BUILD_DIR]   (build-arm, build-plain)
# Environment: HANDSHAKES (N, 20), REQUESTS (8,8; no leaves them out),
# LOAD_CORES (for the load generator, default all), QEMU_PLUGIN_H (as
# bench/tcp/instructions-armhf.sh), QEMU (qemu-arm; qemu-x86_64 with the
# host build's directory as BUILD_ARM_DIR counts the x86-64 gateway's
# instructions the same way).
set -euo pipefail
cd "$(dirname "$0")/../.."
arm=${1:-build-arm}
build=${2:-build-plain}
n=${HANDSHAKES:-20}
qemu=${QEMU:-qemu-arm}
arch=armhf
[ "$qemu" = qemu-arm ] || arch=${qemu#qemu-}
[ -x "$arm/gateway" ] || { echo "build the board gateway first (scripts/arm.sh build)" >&2; exit 1; }
[ -x "$build/bench/tls/tls_load" ] || { echo "build first (scripts/build.sh plain)" >&2; exit 1; }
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
tcp_port=$((20000 + RANDOM % 20000))
tls_port=$((tcp_port + 1))
GATEWAY_TCP_PORT=$tcp_port GATEWAY_TLS_PORT=$tls_port VBOARD_GATEWAY="$arm/gateway" VBOARD_WATCHDOG_TIMEOUT=120 \
  VBOARD_EMULATOR="$qemu -plugin $work/insn.so,out=$work/counts,trigger=$work/trigger" \
  "$build/vboard/vboard" run "$work/board" >"$work/vboard.log" 2>&1 &
pids+=($!)
for _ in $(seq 600); do grep -q "modbus tls on port" "$work/vboard.log" && port_open "$tls_port" && break; sleep 0.1; done
grep -q "modbus tls on port" "$work/vboard.log" || { echo "no TLS listener" >&2; cat "$work/vboard.log" >&2; exit 1; }
tls="$work/board/etc/gateway/tls"
creds=("$tls/ca.crt" "$tls/clients/operator.crt" "$tls/clients/operator.key")
# grow MODE COUNT: the busiest thread's growth over one client's COUNT handshakes
grow() {
  counts "$work/a"
  "$build/bench/tls/tls_load" -n "$2" "$1" "$tls_port" 1 600 "${creds[@]}" >/dev/null
  counts "$work/b"
  join "$work/a" "$work/b" | awk '{ d = $3 - $2; if (d > best) best = d } END { printf "%.0f\n", best }'
}
"$build/bench/tls/tls_load" -n 2 resume "$tls_port" 1 600 "${creds[@]}" >/dev/null # warm up
printf '%-10s %14s   (%s instructions per handshake under %s, %d and %d handshakes)\n' \
  handshake gateway "$arch" "$qemu" "$n" "$((2 * n))"
for mode in handshake resume; do
  one=$(grow "$mode" "$n")
  two=$(grow "$mode" "$((2 * n))")
  awk -v m="$mode" -v a="$one" -v b="$two" -v n="$n" \
    'BEGIN { printf "%-10s %14.0f\n", (m == "resume" ? "resumed" : "full"), (b - a) / n }'
done

[ "${REQUESTS:-8,8}" = no ] && exit 0
IFS=, read -r conns depth <<<"${REQUESTS:-8,8}"
pin=()
[ -n "${LOAD_CORES:-}" ] && pin=(taskset -c "$LOAD_CORES")
# served MODE SECONDS -> "REQUESTS GROWTH" of the busiest thread
served() {
  local args=(tcp "$tcp_port" "$conns" "$2")
  [ "$1" = tls ] && args=(tls "$tls_port" "$conns" "$2" "${creds[@]}")
  counts "$work/a"
  local n
  n=$("${pin[@]}" "$build/bench/tls/tls_load" -d "$depth" "${args[@]}" | sed 's/.*(\([0-9]*\) in.*/\1/')
  counts "$work/b"
  echo "$n $(join "$work/a" "$work/b" | awk '{ d = $3 - $2; if (d > best) best = d } END { printf "%.0f\n", best }')"
}
printf '\n%-10s %14s   (%s instructions per request, %d masters x %d outstanding, reading 10 registers)\n' \
  port gateway "$arch" "$conns" "$depth"
for mode in tcp tls; do
  read -r n1 g1 < <(served "$mode" 2)
  read -r n2 g2 < <(served "$mode" 6)
  awk -v m="$mode" -v n1="$n1" -v g1="$g1" -v n2="$n2" -v g2="$g2" \
    'BEGIN { printf "%-10s %14.0f\n", (m == "tls" ? "802" : "502"), (g2 - g1) / (n2 - n1) }'
done
