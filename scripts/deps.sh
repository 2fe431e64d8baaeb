#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, if missing.
set -euo pipefail

# The board build: cross compiler, user-mode emulator, GoogleTest sources.
# The fuzz targets: clang with its fuzzer runtime.
# The register map's worked examples (sys_doc_examples): mbpoll, pymodbus.
# The instruction counts of bench/tcp: valgrind.
# Modbus/TCP Security: mbedTLS for the host and, through multiarch, for the
# board (armhf); openssl makes the virtual board's test credentials; the
# tests' independent TLS clients are Python's and pymodbus's.
# The service's restrictions (systemd-analyze, setpriv, libseccomp) and the
# board package's checks (lintian, systemctl --root, BusyBox for a board
# without systemd), and the manual pages' check (man-db, groff).
packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libmodbus-dev
  g++-arm-linux-gnueabihf qemu-user googletest clang libclang-rt-14-dev
  mbpoll python3-pymodbus valgrind
  libmbedtls-dev libmbedtls-dev:armhf openssl python3 python3-cryptography
  systemd util-linux libseccomp-dev lintian busybox-static man-db groff-base "$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
dpkg --print-foreign-architectures | grep -qx armhf || $sudo dpkg --add-architecture armhf
# A mirror that stumbles once should not fail the whole run.
for attempt in 1 2 3; do
  if $sudo apt-get update -qq && $sudo apt-get install -y -qq "${missing[@]}"; then
    exit 0
  fi
  echo "apt-get failed (attempt $attempt), retrying" >&2
  sleep 10
done
exit 1
