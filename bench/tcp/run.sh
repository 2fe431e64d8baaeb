#!/usr/bin/env bash
# Modbus TCP throughput of the gateway beside two peers, every load of the
# table in one run: the libmodbus reference server and the fixed-reply epoll
# server (canned replies, nothing else: the practical limit of one thread).
# Each server is pinned to a core of its own, the load generator to others;
# the three take turns on every load, REPEAT times, and the median counts.
# Also prints the gateway's resident memory with 500 connections and how
# long 256 masters connecting at once wait for their replies, and how much
# of its 64-master rate the gateway keeps with 500 masters, the two loads
# taking turns.
#
#   bench/tcp/run.sh [BUILD_DIR]      (default build-plain, then build)
# Environment: BENCH_SECONDS (2), REPEAT (3), LOADS (all), PAIRS (7: turns
# of 64 and 500 masters; 0 leaves that figure out), GATEWAY_CORE, REF_CORE,
# FIXED_CORE, LOAD_CORES, and GATEWAY_BIN (default: the gateway linked
# statically, as the board build is).
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-}
if [ -z "$build" ]; then
  for d in build-plain build; do [ -x "$d/gateway" ] && build=$d && break; done
fi
[ -n "$build" ] && [ -x "$build/bench/tcp/tcp_load" ] || { echo "build first (scripts/build.sh plain)" >&2; exit 1; }

cores=$(nproc)
gw_core=${GATEWAY_CORE:-$((cores - 1))}
ref_core=${REF_CORE:-$((cores - 2))}
fixed_core=${FIXED_CORE:-$((cores - 3))}
load_cores=${LOAD_CORES:-$((cores - 7))-$((cores - 4))}
seconds=${BENCH_SECONDS:-2}
repeat=${REPEAT:-3}
# kind connections depth
loads=${LOADS:-"fc3:10,64,1 fc3:10,64,8 fc3:125,8,8 fc3:125,64,8 fc15:800,64,1 fc15:800,8,8 fc16:100,64,1 fc16:100,8,8 fc3:10,500,1"}
load="$build/bench/tcp/tcp_load"
gateway=${GATEWAY_BIN:-$build/bench/tcp/gateway_static}

work=$(mktemp -d)
gw_port=$((20000 + RANDOM % 20000))
ref_port=$((gw_port + 1))
fixed_port=$((gw_port + 2))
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
taskset -a -p -c "$gw_core" "$gw_pid" >/dev/null
taskset -c "$ref_core" "$build/bench/tcp/tcp_ref_server" "$ref_port" >"$work/ref.log" 2>&1 &
ref_pid=$!
pids+=($ref_pid)
taskset -c "$fixed_core" "$build/bench/tcp/tcp_fixed_server" "$fixed_port" >"$work/fixed.log" 2>&1 &
fixed_pid=$!
pids+=($fixed_pid)
wait_port "$ref_port"
wait_port "$fixed_port"

echo "gateway $gateway on core $gw_core, libmodbus on core $ref_core, fixed-reply server on core $fixed_core,"
echo "load generator on cores $load_cores; median of $repeat turns of ${seconds}s each, servers alternating"

rss_sampler() {
  local max=0 v
  while kill -0 "$gw_pid" 2>/dev/null; do
    v=$(awk '/^VmRSS/ {print $2}' "/proc/$gw_pid/status")
    [ "$v" -gt "$max" ] && max=$v && echo "$max" >"$work/rss"
    sleep 0.1
  done
}

# port pid kind connections depth -> "REQ/S US": the rate, and the server's
# processor time per request in microseconds meanwhile (what a request
# costs it, which waiting for a core on a busy machine does not move).
rate() {
  taskset -c "$load_cores" "$load" -r "$3" -p "$2" 127.0.0.1 "$1" "$4" "$5" "$seconds" 4 0.5 |
    awk '{for (i = 1; i < NF; i++) if ($(i + 1) == "req/s") r = $i} /us per request/ {u = $(NF - 3)} END {print r, u}'
}
median() { tr ' ' '\n' | grep . | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# Rates, then each server's processor time per request (us) and the ratios
# of those as rates (fixed's cost / gateway's: the share of the fixed-reply
# server's rate the gateway reaches on a core of its own).
printf '%-9s %-8s %11s %11s %11s %10s %10s %8s %8s %8s %10s\n' load conns gateway libmodbus fixed gw/libmb gw/fixed \
  "gw us" "libmb us" "fixed us" "fixed/gw"
for row in $loads; do
  IFS=, read -r kind conns depth <<<"$row"
  g=() r=() f=() gc=() rc=() fc=()
  [ "$conns" -ge 500 ] && { rss_sampler & sampler=$!; }
  for _ in $(seq "$repeat"); do
    read -r v c < <(rate "$gw_port" "$gw_pid" "$kind" "$conns" "$depth"); g+=("$v") gc+=("$c")
    read -r v c < <(rate "$ref_port" "$ref_pid" "$kind" "$conns" "$depth"); r+=("$v") rc+=("$c")
    read -r v c < <(rate "$fixed_port" "$fixed_pid" "$kind" "$conns" "$depth"); f+=("$v") fc+=("$c")
  done
  [ "$conns" -ge 500 ] && { kill "$sampler" 2>/dev/null || true; wait "$sampler" 2>/dev/null || true; }
  gm=$(echo "${g[*]}" | median); rm_=$(echo "${r[*]}" | median); fm=$(echo "${f[*]}" | median)
  gcm=$(echo "${gc[*]}" | median); rcm=$(echo "${rc[*]}" | median); fcm=$(echo "${fc[*]}" | median)
  awk -v k="$kind" -v c="$conns x $depth" -v g="$gm" -v r="$rm_" -v f="$fm" -v gc="$gcm" -v rc="$rcm" -v fc="$fcm" \
    'BEGIN { printf "%-9s %-8s %11.0f %11.0f %11.0f %10.2f %10.2f %8.2f %8.2f %8.2f %10.2f\n",
             k, c, g, r, f, g / r, g / f, gc, rc, fc, fc / gc }'
done

# 500 masters beside 64 (FC3 x 10, closed loop): the two loads take turns
# on each server, so that whatever the host does meanwhile falls on both
# alike, and the medians are compared. Measured one after the other, as the
# table's rows are, a drift of the host between them moves the ratio by
# more than the servers do.
pairs=${PAIRS:-7}
if [ "$pairs" -gt 0 ]; then
  g64=() g500=() f64=() f500=() gc64=() gc500=() fc64=() fc500=()
  for _ in $(seq "$pairs"); do
    read -r v c < <(rate "$gw_port" "$gw_pid" fc3:10 64 1); g64+=("$v") gc64+=("$c")
    read -r v c < <(rate "$gw_port" "$gw_pid" fc3:10 500 1); g500+=("$v") gc500+=("$c")
    read -r v c < <(rate "$fixed_port" "$fixed_pid" fc3:10 64 1); f64+=("$v") fc64+=("$c")
    read -r v c < <(rate "$fixed_port" "$fixed_pid" fc3:10 500 1); f500+=("$v") fc500+=("$c")
  done
  printf '\n500 masters beside 64, FC3 x 10, median of %s turns each, the loads alternating:\n' "$pairs"
  printf '%-9s %11s %11s %10s %10s %10s %12s\n' server "64 x 1" "500 x 1" "500/64" "us, 64" "us, 500" "by us"
  # pair_row SERVER "RATES, 64" "RATES, 500" "US, 64" "US, 500"
  pair_row() {
    awk -v w="$1" -v a="$(echo "$2" | median)" -v b="$(echo "$3" | median)" \
      -v ac="$(echo "$4" | median)" -v bc="$(echo "$5" | median)" \
      'BEGIN { printf "%-9s %11.0f %11.0f %10.2f %10.2f %10.2f %12.2f\n", w, a, b, b / a, ac, bc, ac / bc }'
  }
  pair_row gateway "${g64[*]}" "${g500[*]}" "${gc64[*]}" "${gc500[*]}"
  pair_row fixed "${f64[*]}" "${f500[*]}" "${fc64[*]}" "${fc500[*]}"
fi

echo "gateway resident memory with 500 connections: $(cat "$work/rss" 2>/dev/null || echo '?') KiB (VmRSS, peak sampled)"
for port in "$gw_port" "$ref_port" "$fixed_port"; do
  case $port in "$gw_port") who=gateway ;; "$ref_port") who=libmodbus ;; *) who=fixed ;; esac
  echo "$who: $(taskset -c "$load_cores" "$build/bench/tcp/tcp_storm" 127.0.0.1 "$port" 256)"
  sleep 1
done
