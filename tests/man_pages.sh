#!/usr/bin/env bash
# man_pages.sh SOURCE_DIR VBOARD GATEWAY_PAGE: the manual pages cannot drift
# from what they describe. gateway(8), as built (its console lines come from
# docs/console.md), names every environment variable the gateway reads and
# shows every console line docs/console.md lists and every one the gateway's
# code writes; vboard(1) names every command, option, stand-in and
# environment variable of vboard's usage. Both format without a warning.
set -euo pipefail
src=$1
vboard=$2
gateway_page=$3
vboard_page=$src/docs/man/vboard.1
failed=0
miss() { echo "$1: missing $2" >&2; failed=1; }

# As lintian checks them, and as text with single spaces for the look-ups.
for page in "$gateway_page" "$vboard_page"; do
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || { echo "$page: $warnings" >&2; failed=1; }
done
text() { groff -k -man -Tascii -P-cbou -rLL=300n "$1" 2>/dev/null | tr -s ' '; }
gateway_text=$(text "$gateway_page")
vboard_text=$(text "$vboard_page")
has() { grep -qF -- "$(echo "$2" | tr -s ' ')" <<<"$1"; }
# One section of a formatted page: from its heading to the next.
section() { awk -v name="$2" '/^[A-Z][A-Z ]*$/ { inside = ($0 == name); next } inside' <<<"$1"; }
# A tag of a section's list: the word first on its line.
tagged() { grep -qE -- "^ +$2( |\$)" <<<"$1"; }
gateway_env=$(section "$gateway_text" ENVIRONMENT)
gateway_console=$(section "$gateway_text" CONSOLE)
vboard_commands=$(section "$vboard_text" COMMANDS)
vboard_env=$(section "$vboard_text" ENVIRONMENT)

# The gateway's sources: everything but the virtual board and the tests.
sources=("$src"/main.cpp "$src"/drivers/*.cpp "$src"/task/*.cpp "$src"/common/*.cpp)

# Environment: every getenv("...") and every GATEWAY_* name in the code.
for name in $( (grep -ohE 'getenv\("[A-Z_0-9]+"\)' "${sources[@]}" | sed -E 's/getenv\("(.*)"\)/\1/'
  grep -ohE '"GATEWAY_[A-Z_0-9]+"' "${sources[@]}" | tr -d '"') | sort -u); do
  tagged "$gateway_env" "$name" || miss gateway.8 "environment variable $name"
done

# Console lines in the code: the text of each literal up to its first
# conversion or line end; perror's own text comes with ": ".
while IFS= read -r literal; do
  kind=${literal%%(*}
  body=$(sed -E 's/^[a-z]+\((stderr, )?"//; s/"$//' <<<"$literal")
  body=${body%%%*}
  body=${body%%\\n*}
  [ "$kind" = perror ] && body="$body:"
  body=$(sed -E 's/^ +//; s/ +$//' <<<"$body")
  [ -n "$body" ] || continue
  has "$gateway_console" "$body" || miss gateway.8 "console line \"$body\" (code: $literal)"
done < <(grep -ohE '\b(puts|printf|perror|fputs|fprintf)\((stderr, )?"([^"\\]|\\.)*"' "${sources[@]}" |
  sed -E 's/^(std::)?//')

# Console lines the user docs list; a <placeholder> shows as its name.
[ -f "$src/docs/console.md" ] || miss gateway.8 "its source of console lines, docs/console.md"
while IFS= read -r line; do
  has "$gateway_console" "$(sed -E 's/<([^>]+)>/\1/g' <<<"$line")" ||
    miss gateway.8 "console line \"$line\" (docs/console.md)"
done < <(sed -nE 's/^\| *`([^`]+)` \|.*/\1/p' "$src/docs/console.md" 2>/dev/null)

# The register summary covers every reference of docs/registers.md's table
# of the registers the gateway uses, one by one or within a range.
gateway_registers=$(section "$gateway_text" REGISTERS)
ranges=$(grep -oE '\b[0-9]{5}(-[0-9]{5})?\b' <<<"$gateway_registers" | sort -u)
covered() {
  local r lo hi
  for r in $ranges; do
    lo=${r%-*} hi=${r#*-}
    [ $((10#$lo)) -le $((10#$1)) ] && [ $((10#$1)) -le $((10#$hi)) ] && return 0
  done
  return 1
}
refs=$(awk '/^## Registers the gateway uses/ { on = 1; next } on && /^## / { exit } on' "$src/docs/registers.md" |
  sed -nE 's/^\| ([0-9]{5}) \|.*/\1/p')
[ -n "$refs" ] || miss gateway.8 "its source of registers, the table in docs/registers.md"
for ref in $refs; do
  covered "$ref" || miss gateway.8 "register $ref (docs/registers.md, Registers the gateway uses)"
done
# The ports are the shipped settings' defaults; the settings file is named,
# and so is every doc the package installs, where the page says they are.
for setting in GATEWAY_TCP_PORT GATEWAY_TLS_PORT; do
  port=$(sed -nE "s/^#$setting=([0-9]+)$/\1/p" "$src/packaging/gateway.default")
  tagged "$(section "$gateway_text" PORTS)" "$port/tcp" || miss gateway.8 "port $port/tcp ($setting's default)"
done
has "$(section "$gateway_text" FILES)" /etc/default/gateway || miss gateway.8 "the settings file in FILES"
see_also=$(section "$gateway_text" "SEE ALSO")
has "$see_also" /usr/share/doc/gateway/ || miss gateway.8 "where the manual is installed"
for name in $(sed -nE 's/^set\(GATEWAY_BOARD_DOCS (.*)\)$/\1/p' "$src/packaging/package.cmake"); do
  has "$see_also" "$name" || miss gateway.8 "the installed doc $name in SEE ALSO"
done

# vboard: its usage names every command, option, stand-in and variable.
usage=$("$vboard" 2>&1 || true)
[ -n "$usage" ] || { echo "no usage from $vboard" >&2; exit 1; }
for cmd in $(sed -nE 's/^ +vboard ([a-z-]+).*/\1/p' <<<"$usage" | sort -u); do
  tagged "$vboard_commands" "$cmd" || miss vboard.1 "command $cmd"
done
for option in $(grep -oE -- '--[a-z-]+' <<<"$usage" | sort -u); do
  has "$vboard_commands" "$option" || miss vboard.1 "option $option"
done
for name in $(grep -oE '\b[A-Z][A-Z0-9]*_[A-Z0-9_]+\b' <<<"$usage" | sort -u); do
  tagged "$vboard_env" "$name" || miss vboard.1 "environment variable $name"
done
# "NAME: fram ... ttyS1 .. ttyS6, tls (no test credentials)": the names.
for name in $(sed -nE 's/^NAME: *//p' <<<"$usage" | sed -E 's/\([^)]*\)//g' | tr -d '.,'); do
  has "$vboard_commands" "$name" || miss vboard.1 "stand-in $name"
done

[ "$failed" -eq 0 ] && echo "manual pages agree with the code, the usage and the docs"
exit "$failed"
