#!/usr/bin/env bash
# run_sh.sh SOURCE_DIR VBOARD: ./run.sh checks every argument and setting
# before it installs or builds anything, says what is wrong in one line that
# names ./run.sh --help, prints its usage wherever --help stands, and passes
# what is right on to vboard run whole. Its usage and its checks cannot drift
# from vboard's: every option, stand-in and GATEWAY_ setting of vboard's
# usage is in its own.
#
# run.sh runs here in a copy of the checkout with its install and build
# steps, and vboard, replaced by stand-ins that leave a mark.
set -euo pipefail
src=$1
vboard=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

mkdir -p "$work/scripts" "$work/build-plain/vboard"
cp "$src/run.sh" "$work/"
for s in deps.sh build.sh; do
  printf '#!/bin/sh\necho "%s $*" >>"$(dirname "$0")/../built"\n' "$s" >"$work/scripts/$s"
done
echo 'build_unlock() { :; }' >"$work/scripts/lock.sh"
printf '#!/bin/sh\nfor a in "$@"; do printf "[%%s]" "$a"; done\necho\n' >"$work/build-plain/vboard/vboard"
chmod +x "$work"/scripts/*.sh "$work/build-plain/vboard/vboard"
touch "$work/a-file"

# run.sh ARGS... under the environment given before it; its status, output
# and error, and whether it went on to build.
run() {
  rm -f "$work/built"
  set +e
  out=$(env -u GATEWAY_TCP_PORT -u GATEWAY_TLS_PORT -u GATEWAY_TLS_ADDR -u VBOARD_WATCHDOG_TIMEOUT "$@" \
    2>"$work/err")
  status=$?
  set -e
  err=$(cat "$work/err")
  built=no
  [ ! -f "$work/built" ] || built=yes
}

# Refused: status 2, one line that says what and names ./run.sh --help,
# nothing installed or built, no board made.
refused() {
  local says=$1
  shift
  run "$@"
  local what="${*#"$work/run.sh"}"
  [ "$status" = 2 ] || fail "$what: status $status, not 2"
  [ "$built" = no ] || fail "$what: installed or built before refusing"
  [[ $err == *"$says"* ]] || fail "$what: said '$err', not '$says'"
  [[ $err == *"(./run.sh --help for usage)" ]] || fail "$what: the hint does not name ./run.sh --help: $err"
  [ "$(wc -l <<<"$err")" = 1 ] || fail "$what: more than one line: $err"
  [ ! -e "$work/board" ] || fail "$what: made a board"
}
r=$work/run.sh
refused "unknown option: --bogus" "$r" --bogus
refused "unknown option: --bogus" "$r" board --http 0 --bogus
refused "--http needs a value" "$r" board --http
refused "not a port number, 0-65535: 65536" "$r" --http 65536
refused "not a port number, 0-65535: 8o8" "$r" --http 8o8
refused "no stand-in named 'ttyS7'" "$r" --without fram --without ttyS7
refused "not an IPv4 or IPv6 address, nor 'any': localhost" "$r" --listen localhost
for a in 10.0.0.256 10.0.0.01 1:2:3 1::2::3 1:2:3:4:5:6:7:8:9 fe80::1%eth0 ::1.2.3; do
  refused "not an IPv4 or IPv6 address, nor 'any': $a" "$r" --listen "$a"
done
refused "one board directory, not also 'b2'" "$r" b1 b2
refused "a-file is not a directory" "$r" a-file
refused "GATEWAY_TCP_PORT must be a port number, 1-65535, or off: 0" GATEWAY_TCP_PORT=0 "$r"
refused "GATEWAY_TLS_PORT must be a port number, 1-65535, or off: of" GATEWAY_TLS_PORT=of "$r"
refused "GATEWAY_TLS_ADDR is not an IPv4 or IPv6 address: gw.local" GATEWAY_TLS_ADDR=gw.local "$r"
refused "VBOARD_WATCHDOG_TIMEOUT must be whole seconds" VBOARD_WATCHDOG_TIMEOUT=1.5 "$r"

# Usage wherever --help stands, and nothing else happens.
for args in "--help" "-h" "board --help" "board --http 99999 -h"; do
  # shellcheck disable=SC2086 # the words are meant to split
  run "$r" $args
  [ "$status" = 0 ] || fail "$args: status $status"
  [[ $out == usage:* ]] || fail "$args: no usage"
  [ "$built" = no ] || fail "$args: built before the usage"
done

# What is right goes on, built first, to vboard run unchanged; an empty
# setting is the default, as vboard and the gateway take it.
accepted() {
  local want=$1
  shift
  run "$@"
  [ "$status" = 0 ] || fail "$*: status $status: $err"
  [ "$built" = yes ] || fail "$*: not built"
  [ "$out" = "$want" ] || fail "$*: vboard got $out, not $want"
}
accepted "[run]" "$r"
accepted "[run][b][--listen][any][--http][0][--without][tls][--no-http]" \
  "$r" b --listen any --http 0 --without tls --no-http
accepted "[run][--listen][::1][--listen][127.0.0.1]" "$r" --listen ::1 --listen 127.0.0.1
accepted "[run][--listen][::ffff:10.0.0.1][--listen][fe80::1:2]" "$r" --listen ::ffff:10.0.0.1 --listen fe80::1:2
accepted "[run]" GATEWAY_TCP_PORT= GATEWAY_TLS_PORT=off GATEWAY_TLS_ADDR=::1 VBOARD_WATCHDOG_TIMEOUT=30 "$r"

# Its usage against vboard's.
run "$r" --help
help=$out
usage=$("$vboard" --help)
options=$(sed -n '/^options of run:/,/^NAME:/p' <<<"$usage" | grep -oE '^  --[a-z-]+')
for o in $options; do
  grep -qE -- "^ +$o( |\$)" <<<"$help" || fail "./run.sh --help does not give vboard's option $o"
done
names=$(sed -n 's/^NAME: //p' <<<"$usage")
[ -n "$names" ] || fail "no stand-ins in vboard's usage"
[ "$(grep -oE '^STAND_INS=.*' "$src/run.sh")" = "STAND_INS=\" $names \"" ] ||
  fail "run.sh's STAND_INS are not vboard's: $names"
for n in $names; do
  grep -qE -- "(^| )$n( |\$)" <<<"$help" || fail "./run.sh --help does not name the stand-in $n"
done
for v in $(grep -oE 'GATEWAY_[A-Z_]+|VBOARD_WATCHDOG_TIMEOUT' <<<"$usage" | sort -u); do
  grep -qF -- "$v" <<<"$help" || fail "./run.sh --help does not give $v"
done
exit $failed
