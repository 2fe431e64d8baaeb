#!/usr/bin/env bash
# The TLS port under floods of connections that never send a ClientHello
# (silent) or send half of one (half), from one address or from 64, each for
# FLOOD_SECONDS, while an operator from another address tries a session and
# one read every 0.3 s (3 s each). For each build given, side by side: the
# flood's connections per second, the gateway's processor time during the
# flood (all its threads, from /proc), and the operator's tries answered and
# worst wait. The clients are tests/tls/attack.py (Python's ssl).
#
#   bench/tls/flood.sh [BUILD_DIR...]      (default build-plain)
# Each BUILD_DIR holds gateway and vboard/vboard. Environment: FLOOD_SECONDS
# (20).
set -euo pipefail
cd "$(dirname "$0")/../.."

builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=(build-plain)
seconds=${FLOOD_SECONDS:-20}
attack=tests/tls/attack.py
sixty_four=$(seq -s, -f "127.0.2.%g" 1 64)
floods=("silent 127.0.0.8" "silent $sixty_four" "half 127.0.0.8" "half $sixty_four")
names=("silent, 1 address" "silent, 64 addresses" "half hello, 1 address" "half hello, 64 addresses")

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

declare -A result
for b in "${builds[@]}"; do
  board="$work/board-$(basename "$b")-$RANDOM"
  tcp_port=$((20000 + RANDOM % 20000))
  tls_port=$((tcp_port + 1))
  GATEWAY_TCP_PORT=$tcp_port GATEWAY_TLS_PORT=$tls_port VBOARD_GATEWAY="$b/gateway" \
    "$b/vboard/vboard" run "$board" >"$board.log" 2>&1 &
  vb=$!
  pids+=($vb)
  for _ in $(seq 600); do grep -q "modbus tls on port" "$board.log" 2>/dev/null && port_open "$tcp_port" && break; sleep 0.05; done
  grep -q "modbus tls on port" "$board.log" || { echo "$b: no TLS listener" >&2; cat "$board.log" >&2; exit 1; }
  gw=$(cat "$board/gateway.pid")
  tls="$board/etc/gateway/tls"
  for k in "${!floods[@]}"; do
    read -r mode sources <<<"${floods[$k]}"
    done_file="$work/done-$k-$RANDOM"
    before=$(ticks "$gw")
    python3 "$attack" storm "$tls_port" "$sources" "$mode" "$done_file" >"$work/storm.out" 2>&1 &
    storm=$!
    python3 "$attack" operator "$tls_port" "$tls/ca.crt" "$tls/clients/operator.crt" "$tls/clients/operator.key" \
      127.0.3.1 0.3 "$done_file" >"$work/operator.out" 2>&1 &
    op=$!
    sleep "$seconds"
    touch "$done_file"
    wait "$storm" "$op" || true
    used=$(( $(ticks "$gw") - before ))
    conns=$(awk '/^connections/ {printf "%.0f", $2 / $4}' "$work/storm.out")
    op_line=$(grep '^tries' "$work/operator.out" || echo "tries ? answered ? worst ? median ?")
    read -r _ tries _ answered _ worst _ median <<<"$op_line"
    cpu=$(awk -v t="$used" -v hz="$(getconf CLK_TCK)" -v s="$seconds" 'BEGIN {printf "%.1f%%", 100 * t / hz / s}')
    result["$b,$k"]=$(printf "%7s/s %7s %5s/%-5s %7s ms" "$conns" "$cpu" "$answered" "$tries" "$worst")
  done
  kill "$vb" 2>/dev/null || true
  wait "$vb" 2>/dev/null || true
done

echo "each flood ${seconds}s; per build: flood's connections/s, gateway processor time (share of one core),"
echo "operator tries answered within 3 s / made, operator's worst wait among those answered"
printf "%-26s" "flood"
for b in "${builds[@]}"; do printf " | %-40s" "$b"; done
echo
for k in "${!floods[@]}"; do
  printf "%-26s" "${names[$k]}"
  for b in "${builds[@]}"; do printf " | %-40s" "${result["$b,$k"]}"; done
  echo
done
