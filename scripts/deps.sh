#!/usr/bin/env bash
# deps.sh [run|all|fleet] [PACKAGE...]: installs the Debian packages, if
# missing, that running the board needs (run: ./run.sh), that every build and
# test needs (all, the default: ./test.sh), or that the fleet bench needs
# (fleet: bench/fleet/run.sh), and any named.
set -euo pipefail

# The gateway and the virtual board.
# With TLS on port 802: mbedTLS, and openssl for the board's test credentials.
# The board's page: the HTTP library (found with pkg-config).
run_packages=(cmake ninja-build g++ libmbedtls-dev openssl pkg-config libcpp-httplib-dev)
# The tests: GoogleTest and libmodbus's masters. The board build: cross
# compiler, user-mode emulator, GoogleTest sources. The fuzz targets: clang
# with its fuzzer runtime. The format check: clang-format 14. The register
# map's worked examples (sys_doc_examples): mbpoll, pymodbus. The instruction counts of bench/tcp:
# valgrind. Modbus/TCP Security: mbedTLS for the board (armhf, through
# multiarch); the tests' independent TLS clients are Python's and pymodbus's.
# The service's restrictions (systemd-analyze, setpriv, libseccomp), the
# board package's checks (lintian, systemctl --root, BusyBox for a board
# without systemd) and the manual pages' check (man-db, groff).
test_packages=(libgtest-dev libgmock-dev libmodbus-dev
  g++-arm-linux-gnueabihf qemu-user googletest clang libclang-rt-14-dev clang-format-14
  mbpoll python3-pymodbus valgrind
  libmbedtls-dev:armhf python3 python3-cryptography
  systemd util-linux libseccomp-dev lintian busybox-static man-db groff-base)
# The fleet bench: the benchmarks' build (libmodbus), namespaces, links,
# the bridge and token buckets (iproute2), flock and unshare (util-linux),
# its plot (gnuplot).
fleet_packages=(libmodbus-dev iproute2 util-linux procps gnuplot-nox)

group=all
case "${1:-}" in
run | all | fleet) group=$1; shift ;;
esac
packages=("${run_packages[@]}")
[ "$group" = all ] && packages+=("${test_packages[@]}")
[ "$group" = fleet ] && packages+=("${fleet_packages[@]}")
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
# The board's mbedTLS comes through multiarch; running the board needs none.
if [ "$group" = all ]; then
  dpkg --print-foreign-architectures | grep -qx armhf || $sudo dpkg --add-architecture armhf
fi
# A mirror that stumbles once should not fail the whole run.
for attempt in 1 2 3; do
  if $sudo apt-get update -qq && $sudo apt-get install -y -qq "${missing[@]}"; then
    exit 0
  fi
  echo "apt-get failed (attempt $attempt), retrying" >&2
  sleep 10
done
exit 1
