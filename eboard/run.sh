#!/usr/bin/env bash
# Installs what the emulated board needs, builds the board gateway
# (scripts/arm.sh build), and boots it on the emulated board: Debian's own
# armhf kernel in qemu-system-arm, with the kernel's real drivers. The board's
# RAM, with the register image, is kept in DIR (default ./eboard-run) between
# runs. Ctrl-C stops it and leaves nothing running.
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
-h | --help)
  cat <<'USAGE'
usage: eboard/run.sh [OPTION]...
  Boots the emulated board with the board build of the gateway and prints the
  Modbus TCP and Modbus/TCP Security ports (forwarded on 127.0.0.1), the four
  RS-485 master ports (pseudo-terminals joined to the board's UARTs) and the
  command that drives the board while it runs. Ctrl-C stops it.
options (those of eboard/eboard.py run):
  --dir DIR        the board's directory: its RAM (with the register image),
                   TLS credentials, sockets (default ./eboard-run)
  --tls DIR        port 802's credentials (ca.crt, server.crt, server.key,
                   roles.conf); default: test credentials made in DIR/tls
  --no-sensor      a board without its temperature sensor
  --radio MODE     the radio module: ok, or silent (answers nothing)
  --quiet          do not copy the board's console
USAGE
  exit 0
  ;;
esac

source scripts/lock.sh
scripts/deps.sh eboard
scripts/arm.sh build
build_unlock
exec eboard/eboard.py run "$@"
