#!/usr/bin/env bash
# A fleet of virtual boards on one network, polled by one SCADA-style
# master, through a partition, a slow link and a gateway killed.
#
#   bench/fleet/run.sh --boards N --seconds S --out DIR
#
# Each board runs `vboard run --no-http` with its own board directory and
# gateway, in its own network namespace, joined by a veth pair to one bridge
# that lives in a namespace of its own; the poller has a namespace too.
# Nothing of it touches the host's own network: the addresses (10.77.0.0/16)
# exist only inside these namespaces. Everything is torn down on exit, on
# Ctrl-C and on error. Needs root (network namespaces) and S >= 100.
# Environment: FLEET_POLLER_OPTS (passed on to the poller, e.g.
# "--timeout-ms 3000"), GATEWAY_BIN (default: the gateway linked statically,
# as the board build is), FLEET_SLOW_RATE (the slow links' rate, 19200bit).
set -euo pipefail
# All of it read before any of it runs: the script may be edited meanwhile.
{
cd "$(dirname "$0")/../.."
root_dir=$PWD

usage() {
  echo "usage: bench/fleet/run.sh --boards N --seconds S --out DIR" >&2
  exit 2
}
boards="" seconds="" out=""
while [ $# -gt 0 ]; do
  case $1 in
  --boards) boards=${2:-}; shift 2 || usage ;;
  --seconds) seconds=${2:-}; shift 2 || usage ;;
  --out) out=${2:-}; shift 2 || usage ;;
  -h | --help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) usage ;;
  esac
done
[[ $boards =~ ^[0-9]+$ ]] && [ "$boards" -ge 1 ] && [ "$boards" -le 1000 ] || {
  echo "--boards: 1 to 1000" >&2; usage; }
[[ $seconds =~ ^[0-9]+$ ]] && [ "$seconds" -ge 100 ] || {
  echo "--seconds: 100 or more (the faults take the first 85 s)" >&2; usage; }
[ -n "$out" ] || usage

if [ "$(id -u)" -ne 0 ]; then
  echo "bench/fleet/run.sh needs root: it makes network namespaces, links and a bridge (sudo bench/fleet/run.sh ...)" >&2
  exit 1
fi
if [ ! -e /proc/self/ns/net ] || ! unshare --net true 2>/dev/null; then
  echo "bench/fleet/run.sh: this kernel (or container) gives no network namespaces" >&2
  exit 1
fi

scripts/deps.sh fleet
opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DGATEWAY_BENCH=ON)
[ -f build-plain/CMakeCache.txt ] || opts+=(-DGATEWAY_TESTS=OFF)
scripts/build.sh plain "${opts[@]}" --target gateway gateway_static vboard fleet_poller
build=$root_dir/build-plain
vboard=$build/vboard/vboard
poller=$build/bench/fleet/fleet_poller
gateway=${GATEWAY_BIN:-$build/bench/tcp/gateway_static}
[ -x "$gateway" ] || gateway=$build/gateway
slow_rate=${FLEET_SLOW_RATE:-19200bit}

# One fleet at a time on this machine; namespaces of ours left by a run
# that was killed outright go before anything starts.
exec 9>/run/gateway-fleet.lock
flock -n 9 || { echo "another fleet bench runs on this machine" >&2; exit 1; }
P=gwfleet
SW=$P-sw
POLL=$P-poll
remove_namespaces() {
  local ns pids
  for ns in $(ip netns list | awk '{print $1}' | grep "^$P-" || true); do
    pids=$(ip netns pids "$ns" 2>/dev/null || true)
    # shellcheck disable=SC2086
    [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
}
remove_namespaces

mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -rf "$out"/{summary.json,events.log,cycles.dat,samples.dat,faults.gp,fleet.png,host.json,logs}
work=$(mktemp -d /tmp/gwfleet.XXXXXX)
vb_pids=()
poller_pid=""
cleanup() {
  local rc=$? p
  trap - EXIT INT TERM HUP
  set +e
  [ -z "$poller_pid" ] || kill "$poller_pid" 2>/dev/null
  for p in "${vb_pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for _ in $(seq 100); do
    alive=0
    for p in "${vb_pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1 && break; done
    [ $alive = 0 ] && break
    sleep 0.1
  done
  remove_namespaces
  wait 2>/dev/null
  mkdir -p "$out/logs"
  # The board's own lines, without the radio stand-in's traffic.
  for p in "$work"/b*.log; do
    [ -e "$p" ] && grep -v -E '^(recv|send):' "$p" | tail -n 60 >"$out/logs/$(basename "$p")"
  done
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

name() { printf '%s-b%03d' "$P" "$1"; }
addr() { echo "10.77.$(($1 / 250 + 1)).$(($1 % 250 + 1))"; }
port() { printf 'p%03d' "$1"; }
no_ipv6() { ip netns exec "$1" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1; }

# The schedule: every fault on boards of their own.
cut=() slow=() kill_board=3
for ((i = 1; i <= boards; i += 4)); do [ ${#cut[@]} -lt $((boards / 4 > 0 ? boards / 4 : 1)) ] && cut+=("$i"); done
for ((i = 2; i <= boards; i += 4)); do [ ${#slow[@]} -lt $((boards / 20 > 0 ? boards / 20 : 1)) ] && slow+=("$i"); done
[ "$boards" -ge 3 ] || kill_board=$boards
list() { local IFS=,; echo "$*"; }
# The cut falls between two cycles (they start on whole seconds), when no
# reply is on its way: a gateway then has nothing to send that would find
# out the master is gone.
cut_at=15.5 heal_at=35.5 slow_at=45 unslow_at=65 kill_at=70

load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)
t_setup=$(date +%s.%N)
echo "fleet: $boards boards, $seconds s, gateway $gateway; results in $out"
ip netns add "$SW"
no_ipv6 "$SW"
ip -n "$SW" link add br0 type bridge
ip -n "$SW" link set br0 up
ip netns add "$POLL"
no_ipv6 "$POLL"
ip -n "$SW" link add pp type veth peer name eth0 netns "$POLL"
ip -n "$SW" link set pp master br0 up
printf 'link set lo up\naddr add 10.77.0.1/16 dev eth0\nlink set eth0 up\n' | ip -n "$POLL" -b -
batch=$work/switch.batch
: >"$batch"
for ((i = 1; i <= boards; i++)); do
  ns=$(name $i)
  ip netns add "$ns"
  no_ipv6 "$ns"
  printf 'link add %s type veth peer name eth0 netns %s\nlink set %s master br0 up\n' "$(port $i)" "$ns" "$(port $i)" >>"$batch"
done
ip -n "$SW" -b "$batch"
: >"$work/boards.txt"
for ((i = 1; i <= boards; i++)); do
  printf 'link set lo up\naddr add %s/16 dev eth0\nlink set eth0 up\n' "$(addr $i)" | ip -n "$(name $i)" -b -
  echo "$(addr $i) $work/b$i" >>"$work/boards.txt"
done
t_net=$(date +%s.%N)

# Each board serves both ports, as a board in the field does; the poller
# uses 502. (A board left without TLS would also keep its vboard looking
# for the TLS listener ten times a second, a walk of the host's whole
# connection table each time: a tenth of a core per board.)
for ((i = 1; i <= boards; i++)); do
  ip netns exec "$(name $i)" env GATEWAY_TCP_PORT=502 VBOARD_GATEWAY="$gateway" \
    "$vboard" run "$work/b$i" --no-http --listen "$(addr $i)" >"$work/b$i.log" 2>&1 &
  vb_pids+=($!)
done
deadline=$((SECONDS + 60 + boards))
for ((i = 1; i <= boards; i++)); do
  until grep -q 'Modbus TCP on port 502' "$work/b$i.log" 2>/dev/null; do
    kill -0 "${vb_pids[$((i - 1))]}" 2>/dev/null || { echo "board $i ended:" >&2; tail -5 "$work/b$i.log" >&2; exit 1; }
    [ $SECONDS -lt $deadline ] || { echo "board $i does not listen:" >&2; tail -5 "$work/b$i.log" >&2; exit 1; }
    sleep 0.2
  done
done
t_ready=$(date +%s.%N)
awk -v a="$t_setup" -v b="$t_net" -v c="$t_ready" -v n="$boards" \
  'BEGIN { printf "fleet: network of %d namespaces in %.1f s, every gateway listening %.1f s later\n", n + 2, b - a, c - b }'

echo "fleet: the faults, in seconds from the poller's start:"
echo "  $cut_at-$heal_at  partition: the links of ${#cut[@]} boards down (no FIN, no RST): $(list "${cut[@]}")"
echo "  $slow_at-$unslow_at  slow link: $slow_rate token bucket both ways on ${#slow[@]} boards: $(list "${slow[@]}")"
echo "  $kill_at     gateway of board $kill_board killed; its vboard starts it again"

# shellcheck disable=SC2086
ip netns exec "$POLL" "$poller" "$work/boards.txt" "$out" "$seconds" ${FLEET_POLLER_OPTS:-} &
poller_pid=$!
t0=$(date +%s.%N)
wait_until() { # seconds after the poller's start
  while kill -0 "$poller_pid" 2>/dev/null; do
    awk -v t0="$t0" -v at="$1" -v now="$(date +%s.%N)" 'BEGIN { exit !(now >= t0 + at) }' && return 0
    sleep 0.2
  done
  return 1
}
event() { echo "$(date +%s.%N) $*" >>"$out/events.log"; }
links() { # up|down boards...
  local state=$1 b; shift
  for b in "$@"; do echo "link set $(port "$b") $state"; done | ip -n "$SW" -b -
}
shape() { # add|del boards...
  local op=$1 b rate=(); shift
  # A bucket of one frame: each frame waits its own time on the line, as on
  # a radio modem, instead of a light poll passing in one burst.
  [ "$op" = add ] && rate=(tbf rate "$slow_rate" burst 128 latency 500ms)
  for b in "$@"; do
    tc -n "$SW" qdisc "$op" dev "$(port "$b")" root "${rate[@]}"
    tc -n "$(name "$b")" qdisc "$op" dev eth0 root "${rate[@]}"
  done
}
if wait_until $cut_at; then links down "${cut[@]}"; event cut "$(list "${cut[@]}")"; fi
if wait_until $heal_at; then links up "${cut[@]}"; event heal "$(list "${cut[@]}")"; fi
if wait_until $slow_at; then shape add "${slow[@]}"; event slow "$(list "${slow[@]}")"; fi
if wait_until $unslow_at; then shape del "${slow[@]}"; event unslow "$(list "${slow[@]}")"; fi
if wait_until $kill_at; then
  kill -KILL "$(cat "$work/b$kill_board/gateway.pid")" && event kill "$kill_board"
fi
wait_until $((seconds + 3600)) || true
wait "$poller_pid" || { echo "the poller failed" >&2; exit 1; }
poller_pid=""

# How busy the machine was: the load of the other work on it too.
awk -v n="$boards" -v cores="$(nproc)" -v s="$t_setup" -v r="$t_ready" -v l0="$load_at_start" \
  -v load="$(cut -d' ' -f1-3 /proc/loadavg)" \
  'BEGIN { printf "{\"boards\": %d, \"cores\": %d, \"setup_s\": %.1f, \"loadavg_at_start\": \"%s\", \"loadavg_at_end\": \"%s\"}\n", n, cores, r - s, l0, load }' \
  >"$out/host.json"
gnuplot -e "dir='$out'" bench/fleet/plot.gp
echo "fleet: $out/summary.json, $out/fleet.png"
cat "$out/summary.json"
exit 0
}
