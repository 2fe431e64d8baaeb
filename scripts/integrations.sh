#!/usr/bin/env bash
# integrations.sh: runs the Node-RED flow of docs/integrations.md, as
# written but for the address and port, against a virtual board, and checks
# what it reads and writes: the temperature as a float, the clock, output 1
# and 40101 written (checked with mbpoll and the board's own state), and
# the readings back after the gateway is killed and restarted.
# Node-RED and node-red-contrib-modbus come from npm (into
# build-integrations/, once), which is why ./test.sh does not run this; the
# other recipes of that page run in the test suite (sys_integrations).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lock.sh
packages=(nodejs mbpoll)
command -v npm >/dev/null || packages+=(npm)
scripts/deps.sh run "${packages[@]}"
opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
[ -f build-plain/CMakeCache.txt ] || opts+=(-DGATEWAY_TESTS=OFF -DGATEWAY_BENCH=OFF)
scripts/build.sh plain "${opts[@]}" --target gateway vboard >/dev/null
build_unlock

node_red_version=4.1.18
modbus_version=5.23.3
nr=build-integrations/node-red
if [ ! -x "$nr/node_modules/.bin/node-red" ] ||
  ! grep -q "\"version\": \"$modbus_version\"" "$nr/node_modules/node-red-contrib-modbus/package.json" 2>/dev/null; then
  echo "installing Node-RED $node_red_version and node-red-contrib-modbus $modbus_version from npm"
  mkdir -p "$nr"
  npm install --prefix "$nr" --no-audit --no-fund --loglevel=error \
    "node-red@$node_red_version" "node-red-contrib-modbus@$modbus_version" >/dev/null
fi
echo "Node-RED $(node -p "require('./$nr/node_modules/node-red/package.json').version")," \
  "node-red-contrib-modbus $(node -p "require('./$nr/node_modules/node-red-contrib-modbus/package.json').version")," \
  "Node.js $(node --version)"

work=$(mktemp -d /tmp/gw-integrations-XXXXXX)
board=$work/board
vboard_pid=
nr_pid=
cleanup() {
  [ -n "$nr_pid" ] && kill "$nr_pid" 2>/dev/null && wait "$nr_pid" 2>/dev/null
  [ -n "$vboard_pid" ] && kill "$vboard_pid" 2>/dev/null && wait "$vboard_pid" 2>/dev/null
  [ -n "${KEEP:-}" ] || rm -rf "$work"
  return 0
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*" >&2
  echo "--- Node-RED's log" >&2
  tail -40 "$work/node-red.log" >&2 || true
  echo "--- the board's console" >&2
  tail -20 "$work/vboard.log" >&2 || true
  exit 1
}
# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local limit=$1
  shift
  for _ in $(seq $((limit * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
# Seconds from one "date +%s.%N" to another.
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }
answers() { mbpoll -m tcp -p "$port" -a 1 -t 4 -r 1 -1 -o 1 127.0.0.1 >/dev/null 2>&1; }
logged() { grep -qF -- "$1" "$work/node-red.log"; }
logged_after() { tail -n +"$1" "$work/node-red.log" | grep -qF -- "$2"; }

# The board: vboard starts a killed gateway again a second later, as the
# service does on the board.
build-plain/vboard/vboard run "$board" --no-http >"$work/vboard.log" 2>&1 &
vboard_pid=$!
wait_for 30 test -s "$board/tcp_port" || fail "the board did not start"
port=$(cat "$board/tcp_port")
wait_for 30 grep -q "Modbus TCP on port" "$work/vboard.log" || fail "no Modbus TCP on the board"
build-plain/vboard/vboard set-temp "$board" 21.5
mbpoll -m tcp -p "$port" -a 1 -t 4 -r 101 -1 127.0.0.1 -- 0 >/dev/null
mbpoll -m tcp -p "$port" -a 1 -t 0 -r 1 -1 127.0.0.1 -- 0 >/dev/null
echo "virtual board: Modbus TCP on 127.0.0.1:$port, temperature set to 21.5 C"

# The flow as the page gives it, for this board.
mkdir -p "$work/nr"
awk '/^## Node-RED$/ { section = 1 } section && /^```json$/ { inside = 1; next } inside && /^```$/ { exit } inside' \
  docs/integrations.md |
  sed -e 's/"tcpHost": "192.168.1.10"/"tcpHost": "127.0.0.1"/' -e "s/\"tcpPort\": \"502\"/\"tcpPort\": \"$port\"/" \
    >"$work/nr/flows.json"
node -e 'JSON.parse(require("fs").readFileSync(process.argv[1]))' "$work/nr/flows.json" ||
  fail "the flow in docs/integrations.md is not JSON"
grep -q "\"tcpPort\": \"$port\"" "$work/nr/flows.json" || fail "no client node for port 502 in the flow"
# No editor and no HTTP nodes: nothing listens.
cat >"$work/nr/settings.js" <<'EOF'
module.exports = { httpAdminRoot: false, httpNodeRoot: false, flowFile: "flows.json",
                   logging: { console: { level: "info" } } };
EOF

start=$(date +%s.%N)
"$nr/node_modules/.bin/node-red" --userDir "$work/nr" --settings "$work/nr/settings.js" "$work/nr/flows.json" \
  >"$work/node-red.log" 2>&1 &
nr_pid=$!

wait_for 60 logged "temperature 21.5" || fail "Node-RED read no temperature of 21.5"
echo "read:    $(grep -oE 'temperature [0-9.-]+' "$work/node-red.log" | head -1) (40031-40032, low-order word first)"
wait_for 30 logged "clock 20" || fail "Node-RED read no clock"
clock=$(grep -oE 'clock [0-9-]+ [0-9:]+' "$work/node-red.log" | tail -1)
state=$(build-plain/vboard/vboard state "$board")
published=$(sed -nE 's/^clock 40011-40017 = ([0-9-]+) .*/\1/p' <<<"$state")
[ "${clock#clock }" != "${clock#clock "$published"}" ] || fail "Node-RED's $clock is not the board's $published"
echo "read:    $clock (40011-40017; the board publishes $published)"
wait_for 30 logged "written 5 0 true" || fail "Node-RED wrote no coil"
wait_for 30 logged "written 6 100 4242" || fail "Node-RED wrote no register"
got=$(mbpoll -m tcp -p "$port" -a 1 -t 4 -r 101 -1 127.0.0.1 | sed -nE 's/^\[101\]:\s+//p')
[ "$got" = 4242 ] || fail "40101 reads $got, not 4242"
echo "written: 40101 = 4242 (mbpoll reads $got)"
wait_for 10 sh -c "build-plain/vboard/vboard state '$board' | grep -q '^outputs: 1=1'" || fail "output 1 is not on"
wait_for 30 logged "outputs 1 0 0 0" || fail "Node-RED did not read coil 00001 back as on"
echo "written: coil 00001 on (the board: $(build-plain/vboard/vboard state "$board" | grep '^outputs:'); Node-RED reads it back)"
echo "first readings $(elapsed "$start" "$(date +%s.%N)") s after Node-RED started"

# A restart under it: the gateway killed, vboard starts a new one.
mark=$(($(wc -l <"$work/node-red.log") + 1))
gw=$(cat "$board/gateway.pid")
killed=$(date +%s.%N)
kill -KILL "$gw"
wait_for 60 sh -c "[ -s '$board/gateway.pid' ] && [ \"\$(cat '$board/gateway.pid')\" != $gw ]" ||
  fail "no new gateway"
wait_for 60 answers || fail "the new gateway does not answer"
back=$(date +%s.%N)
build-plain/vboard/vboard set-temp "$board" 23.25
wait_for 60 logged_after "$mark" "temperature 23.25" ||
  fail "Node-RED did not read again after the restart"
again=$(date +%s.%N)
echo "gateway killed; the new gateway listened $(elapsed "$killed" "$back") s later," \
  "Node-RED read the new 23.25 C $(elapsed "$back" "$again") s after that"
echo "what Node-RED logged meanwhile:"
tail -n +"$mark" "$work/node-red.log" | grep -vE '\[debug:gateway\]' | sed -E 's/^[0-9]+ [A-Z][a-z]+ [0-9:]+ - /  /' |
  sort | uniq -c | sed -E 's/^ +/  /' | head -10
echo "integrations: the Node-RED flow reads and writes the board, and comes back after a restart"
