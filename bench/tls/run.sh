#!/usr/bin/env bash
# Cost of Modbus/TCP Security: the gateway pinned to one core, the load
# generator (mbedTLS clients) on four others. Prints, side by side, requests
# per second on port 502 and over TLS (8 connections, the TLS table's
# size, one request outstanding each), and TLS handshakes per second, full and resumed.
#
#   bench/tls/run.sh [BUILD_DIR]      (default build-plain)
# Environment: SERVER_CORE, LOAD_CORES, BENCH_SECONDS, CONNECTIONS.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build-plain}
[ -x "$build/bench/tls/tls_load" ] || { echo "build first (scripts/build.sh plain)" >&2; exit 1; }
cores=$(nproc)
server_core=${SERVER_CORE:-$((cores - 1))}
load_cores=${LOAD_CORES:-$((cores - 5))-$((cores - 2))}
seconds=${BENCH_SECONDS:-5}
conns=${CONNECTIONS:-8}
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

GATEWAY_TCP_PORT=$tcp_port GATEWAY_TLS_PORT=$tls_port VBOARD_GATEWAY="$build/gateway" \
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

echo "gateway $build/gateway on core $server_core, load generator on cores $load_cores, ${seconds}s per run"
rate() { taskset -c "$load_cores" "$load" "$@" | tee /dev/stderr | awk '{print $2}'; }
tcp=$(rate tcp "$tcp_port" "$conns" "$seconds")
tlsr=$(rate tls "$tls_port" "$conns" "$seconds" "${creds[@]}")
full=$(rate handshake "$tls_port" 4 "$seconds" "${creds[@]}")
resumed=$(rate resume "$tls_port" 4 "$seconds" "${creds[@]}")
awk -v t="$tcp" -v s="$tlsr" -v f="$full" -v r="$resumed" -v c="$conns" 'BEGIN {
  printf "\n%-44s %12s\n", "", "per second"
  printf "%-44s %12.0f\n", "requests, port 502 (" c " connections)", t
  printf "%-44s %12.0f   (%.2f of port 502)\n", "requests, TLS (" c " connections)", s, s / t
  printf "%-44s %12.0f\n", "TLS handshakes, full (4 clients)", f
  printf "%-44s %12.0f\n", "TLS handshakes, resumed (4 clients)", r
}'
echo "gateway peak resident memory: $(awk '/^VmHWM/ {print $2}' "/proc/$gw_pid/status") KiB (VmHWM)"
