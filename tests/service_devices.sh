#!/usr/bin/env bash
# service_devices.sh UNIT BOARD_DOC: the service's device allow-list is
# exactly the devices the board must provide for the gateway, as the table
# in docs/board.md lists them (a row "not opened by the gateway" excepted);
# unit_docs keeps that table true to the gateway's sources.
set -euo pipefail
unit=$1
doc=$2
allowed=$(sed -nE 's/^DeviceAllow=([^ ]+) rw$/\1/p' "$unit" | sort)
# Rows of the table, with "/dev/ttyS1 .. /dev/ttyS4" spelt out.
wanted=$(grep -E '^\| `/dev/' "$doc" | grep -v 'not opened by the gateway' |
  sed -E 's/^\| `([^`]+)`( \.\. `([^`]+)`)? \|.*/\1 \3/' |
  while read -r first last; do
    if [ -n "$last" ]; then
      base=${first%%[0-9]*}
      for ((n = ${first#"$base"}; n <= ${last#"$base"}; n++)); do echo "$base$n"; done
    else
      echo "$first"
    fi
  done | sort)
[ -n "$wanted" ] || { echo "no devices found in $doc" >&2; exit 1; }
if [ "$allowed" != "$wanted" ]; then
  echo "DeviceAllow= in $unit differs from the devices in $doc:" >&2
  diff <(echo "$allowed") <(echo "$wanted") >&2 || true
  exit 1
fi
echo "device allow-list: $(echo $allowed)"
