#!/usr/bin/env bash
# deps.sh [run|all|fleet|eboard] [PACKAGE...]: installs the Debian packages,
# if missing, that running the board needs (run: ./run.sh), that every build
# and test needs (all, the default: ./test.sh), that the fleet bench needs
# (fleet: bench/fleet/run.sh), or that the emulated board needs (eboard:
# eboard/run.sh; all includes them), and any named; then fetches the TLS library's
# source into its cache (below) if it is not there yet. apt's and
# dpkg's progress is kept in a log that is shown only when installing fails.
set -euo pipefail

# The gateway and the virtual board (a C compiler too: the TLS library is C).
# With TLS on port 802: dpkg-source to unpack the library's source package,
# and openssl for the board's test credentials. The board's page: the HTTP
# library (found with pkg-config).
run_packages=(cmake ninja-build g++ gcc dpkg-dev openssl pkg-config libcpp-httplib-dev)
# The tests: GoogleTest and libmodbus's masters. The fuzz targets: clang
# with its fuzzer runtime. The format check: clang-format 14. The register
# map's worked examples (sys_doc_examples): mbpoll, pymodbus; the masters'
# recipes (sys_integrations): collectd's modbus plugin, and a C compiler
# for the libmodbus one. The instruction counts of bench/tcp: valgrind. The
# tests' independent TLS clients are Python's and pymodbus's; the TLS
# bench's clients are on Debian's own build of mbedTLS (libmbedtls-dev). The service's
# restrictions (systemd-analyze, setpriv, libseccomp), the board package's
# checks (lintian, systemctl --root, BusyBox for a board without systemd)
# and the manual pages' check (man-db, groff).
test_packages=(libgtest-dev libgmock-dev libmodbus-dev libmbedtls-dev
  clang libclang-rt-14-dev clang-format-14
  mbpoll python3-pymodbus collectd-core gcc valgrind
  python3 python3-cryptography
  systemd util-linux libseccomp-dev lintian busybox-static man-db groff-base)
# The board build (scripts/arm.sh, which ./test.sh runs): cross compilers
# (the TLS library is built from the same source as the host's), user-mode
# emulator, GoogleTest sources.
board_packages=(g++-arm-linux-gnueabihf gcc-arm-linux-gnueabihf qemu-user googletest)
# The fleet bench: the benchmarks' build (libmodbus), namespaces, links,
# the bridge and token buckets (iproute2), flock and unshare (util-linux),
# its plot (gnuplot).
fleet_packages=(libmodbus-dev iproute2 util-linux procps gnuplot-nox)
# The emulated board (eboard/): the board build, the system emulator and its
# image tool, the device-tree compiler, debootstrap and mke2fs for its Debian
# image, and pymodbus for its tests. Its kernel and BusyBox are armhf
# packages that eboard.py downloads itself with apt-get, through package
# lists of its own (the host's apt configuration is not changed); no binfmt
# handler is registered for them or needed.
eboard_packages=(g++-arm-linux-gnueabihf gcc-arm-linux-gnueabihf googletest qemu-system-arm qemu-utils
  device-tree-compiler debootstrap e2fsprogs openssl python3 python3-pymodbus)

group=all
case "${1:-}" in
run | all | fleet | eboard) group=$1; shift ;;
esac
packages=("${run_packages[@]}")
[ "$group" = all ] && packages+=("${test_packages[@]}" "${board_packages[@]}" "${eboard_packages[@]}")
[ "$group" = eboard ] && packages+=("${eboard_packages[@]}")
[ "$group" = fleet ] && packages+=("${fleet_packages[@]}")
packages+=("$@")

# The TLS library's source: Debian's source package of mbedTLS at the
# version in cmake/mbedtls-source.txt (one line to change for a security
# update), with Debian's patches, unpacked once into a cache outside the
# build directories (cmake/mbedtls.cmake looks there; GATEWAY_CACHE moves
# it). It comes through a sources list and package lists of its own, made
# from the Debian mirrors this machine's apt already uses, so the host's apt
# configuration is not changed; apt checks the lists against the archive's
# signed Release file and the source files against the hashes in them.
cd "$(dirname "$0")/.."
tls_version=$(cat cmake/mbedtls-source.txt)
tls_cache=${GATEWAY_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/gateway}
tls_source=$tls_cache/mbedtls-$tls_version

# The host's Debian sources (one-line and deb822 forms) as source entries.
debian_sources() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '$1 == "deb" && $0 ~ /\/debian(-security|-ports)?\/? / { $1 = "deb-src"; print }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
      {
        keep = 0; off = 0; out = ""
        for (i = 1; i <= NF; i++) {
          line = $i
          if (line ~ /^#/) continue
          if (line ~ /^Types:/ && line ~ /[ \t]deb([ \t]|$)/) { keep++; line = "Types: deb-src" }
          if (line ~ /^URIs:/ && line ~ /\/debian(-security|-ports)?\/?([ \t]|$)/) keep++
          if (line ~ /^Enabled:[ \t]*no/) off = 1
          out = out line "\n"
        }
        if (keep == 2 && !off) print out
      }' "$f"
  done
}

fetch_tls_source() {
  [ -f "$tls_source/include/mbedtls/ssl.h" ] && return 0
  echo "fetching the TLS library's source (Debian's mbedtls $tls_version) into $tls_cache"
  mkdir -p "$tls_cache"
  local work
  work=$(mktemp -d "$tls_cache/.fetch.XXXXXX")
  # A failed fetch leaves nothing behind that a build could take for the source.
  trap 'rm -rf "$work"' RETURN
  mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/parts" "$work/src"
  debian_sources >"$work/debian.sources"
  if ! grep -q . "$work/debian.sources"; then
    echo "deps.sh: no Debian mirror in /etc/apt to fetch mbedtls's source package from" >&2
    return 1
  fi
  mv "$work/debian.sources" "$work/parts/debian.sources"
  local apt=(apt-get -q -o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/parts"
    -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache")
  local attempt
  for attempt in 1 2 3; do
    if { "${apt[@]}" update && (cd "$work/src" && "${apt[@]}" source "mbedtls=$tls_version"); } \
      >"$work/log" 2>&1; then
      # Whole, or not at all: the unpacked tree moves into place in one step.
      mv "$work/src/mbedtls-${tls_version%-*}" "$work/unpacked"
      cp "$work/src/mbedtls_$tls_version.dsc" "$work/unpacked/"
      mv -T "$work/unpacked" "$tls_source"
      return 0
    fi
    cat "$work/log" >&2
    echo "fetching mbedtls $tls_version's source failed (attempt $attempt, its output above), retrying" >&2
    rm -rf "$work/src" && mkdir "$work/src"
    sleep 10
  done
  return 1
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

install_missing() {
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  local log
  log=$(mktemp)
  # A mirror that stumbles once should not fail the whole run.
  local attempt
  for attempt in 1 2 3; do
    if { $sudo apt-get update -q && $sudo apt-get install -y -q "${missing[@]}"; } >"$log" 2>&1; then
      rm -f "$log"
      return 0
    fi
    cat "$log" >&2
    echo "apt-get failed (attempt $attempt, its output above), retrying" >&2
    sleep 10
  done
  rm -f "$log"
  return 1
}

install_missing
fetch_tls_source
