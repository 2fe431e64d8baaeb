#!/usr/bin/env bash
# arm.sh build|package|test: the board build (ARMv7-A, static, 64-bit time)
# in build-arm.
#   build    the stripped board gateway and the unit tests; prints its size
#   package  build, then the Debian package for armhf (build-arm/*.deb)
#   test     build, run the unit tests under qemu-arm, then the host's system
#            tests (build-plain) against the board gateway under qemu-arm
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lock.sh
cmd=${1:-build}
jobs=$(nproc)

build() {
  scripts/build.sh arm -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo
  echo "board gateway: $(stat -c %s build-arm/gateway) bytes"
}

case $cmd in
build)
  build
  ;;
package)
  build
  (cd build-arm && cpack -G DEB)
  ls -l build-arm/*.deb
  ;;
test)
  build
  echo "=== arm unit tests (qemu-arm)"
  (cd build-arm && ctest -j "$jobs" --output-on-failure --timeout 900 -L unit)
  # The system tests are host programs: they drive a host vboard, which runs
  # the board gateway under the emulator.
  scripts/build.sh plain -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGATEWAY_TESTS=ON
  echo "=== arm system tests (board gateway under qemu-arm)"
  gw="$(pwd)/build-arm/gateway"
  probe="$(pwd)/build-arm/tests/clock_probe"
  (cd build-plain && TEST_GATEWAY_BIN="$gw" TEST_GATEWAY_EMULATOR=qemu-arm TEST_CLOCK_PROBE="$probe" \
    ctest -j "$jobs" --output-on-failure --timeout 900 -L system -LE soak)
  ;;
*)
  echo "usage: $0 build|package|test" >&2
  exit 2
  ;;
esac
