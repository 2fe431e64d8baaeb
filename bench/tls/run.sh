#!/usr/bin/env bash
# Cost of Modbus/TCP Security: the gateway pinned to one core, the load
# generator (mbedTLS clients) on four others. Prints, side by side, requests
# per second on port 502 and over TLS on port 802 for each load (masters ×
# requests each keeps outstanding, reading 10 holding registers), then TLS
# handshakes per second, full and resumed (session ticket), with 4 clients,
# each with the gateway's processor time it took (us per request or per
# handshake, each handshake carrying one request).
# Port 502 and 802 take turns, REPEAT times, and the median counts; so do
# full and resumed handshakes. Beside each rate, the gateway's processor time
# per request (all its threads, from /proc), which a busy machine moves far
# less than the rate: on a shared machine compare those.
#
#   bench/tls/run.sh [BUILD_DIR]      (default build-plain)
# Environment: SERVER_CORE, LOAD_CORES, BENCH_SECONDS (3), REPEAT (3),
# LOADS ("1,1 8,8": masters,depth), GATEWAY_BIN (default BUILD_DIR/gateway),
# HANDSHAKES (yes; no leaves the handshake figures out).
# Last, what the TLS library's record ciphers cost on the gateway's core
# (record_cipher), and at 8 x 8 how much of a round 0.9 x port 502 leaves
# for port 802's records.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build-plain}
[ -x "$build/bench/tls/tls_load" ] || { echo "build first (scripts/build.sh plain)" >&2; exit 1; }
cores=$(nproc)
server_core=${SERVER_CORE:-$((cores - 1))}
load_cores=${LOAD_CORES:-$((cores - 5))-$((cores - 2))}
seconds=${BENCH_SECONDS:-3}
repeat=${REPEAT:-3}
loads=${LOADS:-"1,1 8,8"}
gateway=${GATEWAY_BIN:-$build/gateway}
load="$build/bench/tls/tls_load"

work=$(mktemp -d)
tcp_port=$((20000 + RANDOM % 20000))
tls_port=$((tcp_port + 1))
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

GATEWAY_TCP_PORT=$tcp_port GATEWAY_TLS_PORT=$tls_port VBOARD_GATEWAY="$gateway" \
  "$build/vboard/vboard" run "$work/board" >"$work/vboard.log" 2>&1 &
pids+=($!)
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for _ in $(seq 600); do grep -q "modbus tls on port" "$work/vboard.log" && port_open "$tcp_port" && break; sleep 0.05; done
grep -h "modbus tls" "$work/vboard.log" || { echo "no TLS listener" >&2; cat "$work/vboard.log" >&2; exit 1; }
port_open "$tcp_port" || { echo "nothing listens on port $tcp_port" >&2; exit 1; }
gw_pid=$(cat "$work/board/gateway.pid")
taskset -a -p -c "$server_core" "$gw_pid" >/dev/null
tls="$work/board/etc/gateway/tls"
creds=("$tls/ca.crt" "$tls/clients/operator.crt" "$tls/clients/operator.key")

echo "gateway $gateway on core $server_core, load generator on cores $load_cores;"
echo "median of $repeat turns of ${seconds}s each, the two sides alternating"
median() { tr ' ' '\n' | grep . | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
# load ARGS... -> "RATE US": requests per second and the gateway's processor
# time per request in microseconds (all its threads, user and system). The
# second does not depend on how long the gateway waited for its core on a
# busy machine: it is what a request costs, and 1e6 / US is the rate one
# core could give.
load_run() {
  taskset -c "$load_cores" "$load" -p "$gw_pid" "$@" | awk '{print $2, $(NF - 3)}'
}

printf '\n%-26s %12s %12s %10s %14s %14s %10s\n' "requests per second" "port 502" "port 802" "802/502" \
  "502 us/req" "802 us/req" "502/802"
for row in $loads; do
  IFS=, read -r conns depth <<<"$row"
  t=() s=() tc=() sc=()
  for _ in $(seq "$repeat"); do
    read -r r c < <(load_run -d "$depth" tcp "$tcp_port" "$conns" "$seconds")
    t+=("$r") tc+=("$c")
    read -r r c < <(load_run -d "$depth" tls "$tls_port" "$conns" "$seconds" "${creds[@]}")
    s+=("$r") sc+=("$c")
  done
  tm=$(echo "${t[*]}" | median); sm=$(echo "${s[*]}" | median)
  tcm=$(echo "${tc[*]}" | median); scm=$(echo "${sc[*]}" | median)
  awk -v c="$conns masters x $depth" -v t="$tm" -v s="$sm" -v tc="$tcm" -v sc="$scm" \
    'BEGIN { printf "%-26s %12.0f %12.0f %10.2f %14.2f %14.2f %10.2f\n", c, t, s, s / t, tc, sc, tc / sc }'
  [ "$row" = 8,8 ] && us_502_8x8=$tcm
done

ciphers() {
  echo
  taskset -c "$server_core" "$build/bench/tls/record_cipher" | tee "$work/ciphers"
  [ -n "${us_502_8x8:-}" ] || return 0
  # A round at 8 x 8 is 8 requests in one record and their 8 replies in one.
  awk -v us="$us_502_8x8" '$1 == "ChaCha20-Poly1305" {
    printf "8 x 8: a round of 8 requests costs port 502 %.1f us; 0.9 x its rate leaves port 802 %.2f us a round\n", 8 * us, 8 * us / 0.9 - 8 * us
    printf "for all its record work; opening and sealing the round'"'"'s two records in ChaCha20-Poly1305 takes %.2f us\n", ($4 + $5) / 1000 }' "$work/ciphers"
}

[ "${HANDSHAKES:-yes}" = no ] && { ciphers; exit 0; }
f=() r=() fc=() rc=()
for _ in $(seq "$repeat"); do
  read -r v c < <(load_run handshake "$tls_port" 4 "$seconds" "${creds[@]}"); f+=("$v") fc+=("$c")
  read -r v c < <(load_run resume "$tls_port" 4 "$seconds" "${creds[@]}"); r+=("$v") rc+=("$c")
done
fm=$(echo "${f[*]}" | median); rm_=$(echo "${r[*]}" | median)
fcm=$(echo "${fc[*]}" | median); rcm=$(echo "${rc[*]}" | median)
printf '\n%-26s %12s %12s %10s %14s %14s %10s\n' "handshakes per second" full resumed resumed/full \
  "full us/hs" "resumed us/hs" "full/resumed"
awk -v f="$fm" -v r="$rm_" -v fc="$fcm" -v rc="$rcm" \
  'BEGIN { printf "%-26s %12.0f %12.0f %10.1f %14.0f %14.0f %10.1f\n", "4 clients", f, r, r / f, fc, rc, fc / rc }'
echo "gateway peak resident memory: $(awk '/^VmHWM/ {print $2}' "/proc/$gw_pid/status") KiB (VmHWM)"
ciphers
