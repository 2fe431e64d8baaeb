#!/usr/bin/env bash
# Modbus TCP throughput of the gateway against a reference server built on
# libmodbus, each pinned to one core, the load generator on other cores:
# 64 connections with one request outstanding each, and with 8 pipelined.
# Prints both servers' figures, the ratios and the gateway's memory.
#
#   bench/tcp/run.sh [BUILD_DIR]      (default build-plain, then build)
# Environment: SERVER_CORE, LOAD_CORES, BENCH_SECONDS, CONNECTIONS, and
# GATEWAY_BIN (default: the gateway linked statically, as the board build is).
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-}
if [ -z "$build" ]; then
  for d in build-plain build; do [ -x "$d/gateway" ] && build=$d && break; done
fi
[ -n "$build" ] && [ -x "$build/bench/tcp/tcp_load" ] || { echo "build first (scripts/build.sh plain)" >&2; exit 1; }

cores=$(nproc)
server_core=${SERVER_CORE:-$((cores - 1))}
load_cores=${LOAD_CORES:-$((cores - 5))-$((cores - 2))}
seconds=${BENCH_SECONDS:-5}
conns=${CONNECTIONS:-64}
load="$build/bench/tcp/tcp_load"
gateway=${GATEWAY_BIN:-$build/bench/tcp/gateway_static}

work=$(mktemp -d)
gw_port=$((20000 + RANDOM % 20000))
ref_port=$((gw_port + 1))
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_port() {
  for _ in $(seq 200); do port_open "$1" && return 0; sleep 0.05; done
  echo "nothing listens on port $1" >&2; exit 1
}

GATEWAY_TCP_PORT=$gw_port VBOARD_GATEWAY=$gateway "$build/vboard/vboard" run "$work/board" >"$work/vboard.log" 2>&1 &
pids+=($!)
wait_port "$gw_port"
gw_pid=$(cat "$work/board/gateway.pid")
taskset -a -p -c "$server_core" "$gw_pid" >/dev/null

taskset -c "$server_core" "$build/bench/tcp/tcp_ref_server" "$ref_port" >"$work/ref.log" 2>&1 &
pids+=($!)
wait_port "$ref_port"

echo "gateway $gateway"
echo "servers on core $server_core, load generator on cores $load_cores, $conns connections, ${seconds}s per run"

rss_sampler() {
  local max=0 v
  while kill -0 "$gw_pid" 2>/dev/null; do
    v=$(awk '/^VmRSS/ {print $2}' "/proc/$gw_pid/status")
    [ "$v" -gt "$max" ] && max=$v && echo "$max" >"$work/rss"
    sleep 0.2
  done
}

run() { # port depth -> prints the load line, returns req/s in $rate
  local line
  line=$(taskset -c "$load_cores" "$load" 127.0.0.1 "$1" "$conns" "$2" "$seconds" 4 1)
  echo "  $line" >&2
  rate=$(awk '{for (i = 1; i < NF; i++) if ($(i + 1) == "req/s") print $i}' <<<"$line")
}

for depth in 1 8; do
  echo "== $conns x $depth outstanding"
  echo " gateway:"
  if [ "$depth" = 8 ]; then rss_sampler & sampler=$!; fi
  run "$gw_port" "$depth"; gw=$rate
  if [ "$depth" = 8 ]; then kill "$sampler" 2>/dev/null || true; wait "$sampler" 2>/dev/null || true; fi
  echo " reference (libmodbus):"
  run "$ref_port" "$depth"; ref=$rate
  awk -v g="$gw" -v r="$ref" -v d="$depth" -v c="$conns" 'BEGIN { printf "ratio %d x %d: %.2f (gateway %.0f req/s, reference %.0f req/s)\n", c, d, g / r, g, r }'
done 2>&1

echo "gateway resident memory under load: $(cat "$work/rss" 2>/dev/null || echo '?') KiB (VmRSS); peak $(awk '/^VmHWM/ {print $2}' "/proc/$gw_pid/status") KiB (VmHWM)"
