#!/usr/bin/env bash
# Installs what is missing, checks the format of the C++ files, builds, and
# runs every test: the plain build, the board (ARM) build under emulation,
# the board package, the emulated board, then the AddressSanitizer+UndefinedBehaviorSanitizer and
# ThreadSanitizer builds, each with the full soak, then every fuzz target for
# 30 s (FUZZ_SECONDS).
set -euo pipefail
cd "$(dirname "$0")"
# One build or test run at a time in this checkout (run.sh waits too).
source scripts/lock.sh
scripts/deps.sh all
scripts/browser-deps.sh

echo "=== format check"
scripts/format.sh --check

jobs=$(nproc)
# Each build's suite leaves out the long soak (label soak); the sanitizer
# builds run it once more, on its own.
run_suite() {
  local name=$1; shift
  echo "=== $name build"
  scripts/build.sh "$name" -DGATEWAY_TESTS=ON "$@"
  echo "=== $name tests"
  (cd "build-$name" && ctest -j "$jobs" --output-on-failure --timeout 900 -LE soak)
}
run_soak() {
  echo "=== $1 soak"
  (cd "build-$1" && ctest --output-on-failure --timeout 900 -L soak)
}

export ASAN_OPTIONS=abort_on_error=1:detect_leaks=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

run_suite plain -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGATEWAY_BENCH=ON
# The board build: unit tests and the plain build's system tests under qemu-arm.
echo "=== arm build and tests"
scripts/arm.sh test
# The board package: lintian, then install, upgrade, remove, purge in scratch roots.
echo "=== board package"
scripts/package_check.sh
# The emulated board: the board gateway on Debian's armhf kernel with its real
# drivers (qemu-system-arm), and the package on an armhf Debian with systemd.
echo "=== emulated board"
scripts/eboard_tests.sh
run_suite asan -DCMAKE_BUILD_TYPE=Debug -DGATEWAY_SANITIZE=address,undefined -DGATEWAY_BENCH=OFF
run_soak asan
run_suite tsan -DCMAKE_BUILD_TYPE=Debug -DGATEWAY_SANITIZE=thread -DGATEWAY_BENCH=OFF
run_soak tsan

echo "=== fuzz targets"
scripts/fuzz.sh "${FUZZ_SECONDS:-30}"

echo "=== all tests passed"
