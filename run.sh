#!/usr/bin/env bash
# Installs what running needs, builds the gateway and the virtual board, and
# runs the gateway on the virtual board in ./board (kept between runs).
# Ctrl-C stops it.
#
# The arguments and settings are checked first, so that a typing error is
# said at once, before an install or a build; vboard checks them again.
set -euo pipefail
cd "$(dirname "$0")"

usage() {
  cat <<'USAGE'
usage: ./run.sh [DIR] [OPTION]...
  Builds the gateway and the virtual board (build-plain), then runs the board
  in DIR (default ./board, kept between runs, with its register image) until
  Ctrl-C. Once the gateway listens it prints where to connect: Modbus TCP,
  Modbus/TCP Security (TLS), the four RS-485 master ports and the address of
  the board's live page (open it in a browser). Enter on its terminal prints
  them again, and so does `build-plain/vboard/vboard where DIR` from another.
options (those of vboard run):
  --without NAME   leave a stand-in out, as a missing device (repeatable);
                   NAME: fram watchdog pio rtc0 leds i2c-0 ttyS1 ttyS2 ttyS3
                   ttyS4 ttyS5 ttyS6 tls (tls: no test credentials, so no
                   Modbus/TCP Security)
  --listen ADDR    Modbus TCP and TLS on this IPv4 or IPv6 address, or 'any'
                   interface (default 127.0.0.1, this machine only); the page too
  --http PORT      the board's page on this port (default 8502, or a free one
                   when 8502 is taken; 0: any free one)
  --no-http        no page
  -h, --help       this text
environment (unset or empty: the default):
  GATEWAY_TCP_PORT=N|off   Modbus TCP's port (default 502, or a free port when
                           502 cannot be had); off: no plain Modbus TCP
  GATEWAY_TLS_PORT=N|off   Modbus/TCP Security's port (default 802, or a free
                           port when 802 cannot be had); off: no TLS. Its
                           test credentials are made in DIR/etc/gateway/tls,
                           the clients' certificates in its clients/
  GATEWAY_TLS_ADDR=ADDR    the TLS listener's own address (default --listen's)
  VBOARD_WATCHDOG_TIMEOUT=S  seconds without a keepalive before the gateway is
                           restarted (default 15)
USAGE
}

# The stand-ins and options vboard run takes (tests/run_sh.sh checks them
# against vboard's own usage).
STAND_INS=" fram watchdog pio rtc0 leds i2c-0 ttyS1 ttyS2 ttyS3 ttyS4 ttyS5 ttyS6 tls "

wrong() {
  echo "run.sh: $1 (./run.sh --help for usage)" >&2
  exit 2
}

# A whole number from lo to hi, without a sign.
whole() { [[ $1 =~ ^[0-9]+$ ]] && [ ${#1} -le 9 ] && [ $((10#$1)) -ge "$2" ] && [ $((10#$1)) -le "$3" ]; }
# An IPv4 address in dotted decimal, or an IPv6 one, as vboard takes them.
ipv4() {
  local IFS=. octets o
  [[ $1 =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]] || return 1
  read -ra octets <<<"$1"
  for o in "${octets[@]}"; do [[ $o =~ ^(0|[1-9][0-9]?[0-9]?)$ ]] && [ "$o" -le 255 ] || return 1; done
}
# Groups of 1-4 hex digits joined by ':' (or nothing); their number in n.
groups() {
  n=0
  [ -n "$1" ] || return 0
  [[ $1 =~ ^[0-9A-Fa-f]{1,4}(:[0-9A-Fa-f]{1,4})*$ ]] || return 1
  local colons=${1//[^:]/}
  n=$((${#colons} + 1))
}
ipv6() {
  local a=$1 v4 head tail nh
  if [[ $a == *.* ]]; then # an IPv4 address at the end stands for two groups
    v4=${a##*:}
    [[ $a == *:* ]] && ipv4 "$v4" || return 1
    a=${a%"$v4"}0:0
  fi
  [[ $a != *::*::* ]] || return 1
  if [[ $a == *::* ]]; then
    head=${a%%::*} tail=${a#*::}
    groups "$head" || return 1
    nh=$n
    groups "$tail" && [ $((nh + n)) -le 7 ]
  else
    groups "$a" && [ "$n" = 8 ]
  fi
}
address() { ipv4 "$1" || ipv6 "$1"; }

for a in "$@"; do
  case $a in -h | --help) usage; exit 0 ;; esac
done
dir_given=
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  a=${args[i]}
  case $a in
  --without | --listen | --http)
    [ $((i + 1)) -lt ${#args[@]} ] || wrong "$a needs a value"
    v=${args[++i]}
    case $a in
    --without) [[ $STAND_INS == *" $v "* ]] || wrong "no stand-in named '$v' (${STAND_INS:1:-1})" ;;
    --listen) [ "$v" = any ] || address "$v" || wrong "--listen: not an IPv4 or IPv6 address, nor 'any': $v" ;;
    --http) whole "$v" 0 65535 || wrong "--http: not a port number, 0-65535: $v" ;;
    esac
    ;;
  --no-http) ;;
  -*) wrong "unknown option: $a" ;;
  *)
    [ -z "$dir_given" ] || wrong "one board directory, not also '$a'"
    dir_given=$a
    [ ! -e "$a" ] || [ -d "$a" ] || wrong "$a is not a directory"
    ;;
  esac
done
for var in GATEWAY_TCP_PORT GATEWAY_TLS_PORT; do
  v=${!var:-}
  [ -z "$v" ] || [ "$v" = off ] || whole "$v" 1 65535 || wrong "$var must be a port number, 1-65535, or off: $v"
done
v=${GATEWAY_TLS_ADDR:-}
[ -z "$v" ] || address "$v" || wrong "GATEWAY_TLS_ADDR is not an IPv4 or IPv6 address: $v"
v=${VBOARD_WATCHDOG_TIMEOUT:-}
[ -z "$v" ] || whole "$v" 1 86400 || wrong "VBOARD_WATCHDOG_TIMEOUT must be whole seconds, 1 or more: $v"

# A board that a vboard runs already is refused as vboard would refuse it,
# before a build: a second ./run.sh builds nothing.
dir=${dir_given:-board}
if [ -f "$dir/vboard.lock" ] && ! flock -n -s "$dir/vboard.lock" true 2>/dev/null; then
  echo "run.sh: board $dir is already running (vboard pid $(cat "$dir/vboard.pid" 2>/dev/null || echo unknown)); stop it first" >&2
  exit 1
fi

# One build at a time in this checkout; the lock is let go before the board
# runs, so that the tests may build meanwhile.
source scripts/lock.sh
scripts/deps.sh run
opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
# A fresh build directory gets no tests, benchmarks or their packages; one
# that test.sh has configured keeps them and builds only these two here.
[ -f build-plain/CMakeCache.txt ] || opts+=(-DGATEWAY_TESTS=OFF -DGATEWAY_BENCH=OFF)
scripts/build.sh plain "${opts[@]}" --target gateway vboard
build_unlock

exec build-plain/vboard/vboard run "$@"
