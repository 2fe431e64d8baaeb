#!/usr/bin/env bash
# deps.sh [run|all|fleet|eboard] [PACKAGE...]: installs the Debian packages,
# if missing, that running the board needs (run: ./run.sh), that every build
# and test needs (all, the default: ./test.sh), that the fleet bench needs
# (fleet: bench/fleet/run.sh), or that the emulated board needs (eboard:
# eboard/run.sh; all includes them), and any named. apt's and dpkg's progress is
# kept in a log that is shown only when installing fails.
set -euo pipefail

# The gateway and the virtual board.
# With TLS on port 802: mbedTLS, and openssl for the board's test credentials.
# The board's page: the HTTP library (found with pkg-config).
run_packages=(cmake ninja-build g++ libmbedtls-dev openssl pkg-config libcpp-httplib-dev)
# The tests: GoogleTest and libmodbus's masters. The fuzz targets: clang
# with its fuzzer runtime. The format check: clang-format 14. The register
# map's worked examples (sys_doc_examples): mbpoll, pymodbus; the masters'
# recipes (sys_integrations): collectd's modbus plugin, and a C compiler
# for the libmodbus one. The instruction counts of bench/tcp: valgrind. The
# tests' independent TLS clients are Python's and pymodbus's. The service's
# restrictions (systemd-analyze, setpriv, libseccomp), the board package's
# checks (lintian, systemctl --root, BusyBox for a board without systemd)
# and the manual pages' check (man-db, groff).
test_packages=(libgtest-dev libgmock-dev libmodbus-dev
  clang libclang-rt-14-dev clang-format-14
  mbpoll python3-pymodbus collectd-core gcc valgrind
  python3 python3-cryptography
  systemd util-linux libseccomp-dev lintian busybox-static man-db groff-base)
# The board build (scripts/arm.sh, which ./test.sh runs): cross compiler,
# user-mode emulator, GoogleTest sources, and mbedTLS built for armhf,
# which comes through multiarch.
board_packages=(g++-arm-linux-gnueabihf qemu-user googletest libmbedtls-dev:armhf)
# The fleet bench: the benchmarks' build (libmodbus), namespaces, links,
# the bridge and token buckets (iproute2), flock and unshare (util-linux),
# its plot (gnuplot).
fleet_packages=(libmodbus-dev iproute2 util-linux procps gnuplot-nox)
# The emulated board (eboard/): the board build, the system emulator and its
# image tool, the device-tree compiler, debootstrap and mke2fs for its Debian
# image, and pymodbus for its tests. Its kernel and BusyBox are armhf packages
# that eboard.py fetches itself with apt-get download (multiarch, below); no
# binfmt handler is registered for them or needed.
eboard_packages=(g++-arm-linux-gnueabihf libmbedtls-dev:armhf qemu-system-arm qemu-utils device-tree-compiler
  debootstrap e2fsprogs openssl python3 python3-pymodbus)

group=all
case "${1:-}" in
run | all | fleet | eboard) group=$1; shift ;;
esac
packages=("${run_packages[@]}")
[ "$group" = all ] && packages+=("${test_packages[@]}" "${board_packages[@]}" "${eboard_packages[@]}")
[ "$group" = eboard ] && packages+=("${eboard_packages[@]}")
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
# Only a package for armhf needs the architecture (the board build's
# mbedTLS, and the emulated board's kernel); running the board never does.
if printf '%s\n' "${missing[@]}" | grep -q ':armhf$' && ! dpkg --print-foreign-architectures | grep -qx armhf; then
  echo "deps.sh: adding the armhf architecture (multiarch) for the board build's mbedTLS." \
    "Multiarch needs the host's and armhf's shared packages at one version, so apt may upgrade" \
    "this machine's C library (libc6) and its companions to the version of the armhf ones."
  $sudo dpkg --add-architecture armhf
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# A mirror that stumbles once should not fail the whole run.
for attempt in 1 2 3; do
  if { $sudo apt-get update -q && $sudo apt-get install -y -q "${missing[@]}"; } >"$log" 2>&1; then
    exit 0
  fi
  cat "$log" >&2
  echo "apt-get failed (attempt $attempt, its output above), retrying" >&2
  sleep 10
done
exit 1
