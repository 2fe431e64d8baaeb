#!/usr/bin/env bash
# Installs what running needs, builds the gateway and the virtual board, and
# runs the gateway on the virtual board in ./board (kept between runs).
# Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")"

case "${1:-}" in
-h | --help)
  cat <<'USAGE'
usage: ./run.sh [DIR] [OPTION]...
  Builds the gateway and the virtual board (build-plain), then runs the board
  in DIR (default ./board, kept between runs, with its register image) until
  Ctrl-C. It prints the Modbus TCP port, the four RS-485 master ports and the
  address of the board's live page (open it in a browser).
options (those of vboard run):
  --without NAME   leave a stand-in out, as a missing device (repeatable)
  --listen ADDR    Modbus TCP on this IPv4 or IPv6 address, or 'any' interface
                   (default 127.0.0.1, this machine only); the page too
  --http PORT      the board's page on this port (default 8502, or a free one
                   when 8502 is taken; 0: any free one)
  --no-http        no page
environment: GATEWAY_TCP_PORT=N (the port; default 502, or a free port when
  502 cannot be had), VBOARD_WATCHDOG_TIMEOUT (seconds, default 15)
USAGE
  exit 0
  ;;
esac

# What vboard would refuse at once is refused before anything is installed
# or built: an unknown option, and a board directory that a vboard runs
# already (vboard checks the values itself).
dir=board
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case ${args[i]} in
  --without | --listen | --http) i=$((i + 1)) ;;
  --no-http) ;;
  -*)
    echo "./run.sh: unknown option: ${args[i]} (./run.sh --help for usage)" >&2
    exit 2
    ;;
  *) dir=${args[i]} ;;
  esac
done
if [ -f "$dir/vboard.lock" ] && ! flock -n -s "$dir/vboard.lock" true 2>/dev/null; then
  echo "./run.sh: board $dir is already running (vboard pid $(cat "$dir/vboard.pid" 2>/dev/null || echo unknown)); stop it first" >&2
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

# vboard checks the arguments, before it creates anything.
exec build-plain/vboard/vboard run "$@"
