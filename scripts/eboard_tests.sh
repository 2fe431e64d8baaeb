#!/usr/bin/env bash
# eboard_tests.sh [--no-package]: the emulated board's tests (tests/sys_eboard*.py),
# with the board gateway and package of build-arm (scripts/arm.sh package
# makes both). Independent boards boot side by side, each on its own ports;
# a suite's output is shown when it fails. The first run builds the cached
# Debian image for the package's test (minutes; eboard/eboard.py image).
set -euo pipefail
cd "$(dirname "$0")/.."
package=yes
[ "${1:-}" = --no-package ] && package=no
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
suites=("tests/sys_eboard.py OneBoard" "tests/sys_eboard.py NoSensor")
[ $package = yes ] && suites+=("tests/sys_eboard_package.py")
pids=()
for i in "${!suites[@]}"; do
  # shellcheck disable=SC2086 # the suite's words
  /usr/bin/python3 ${suites[$i]} >"$logs/$i" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!suites[@]}"; do
  if wait "${pids[$i]}"; then
    echo "passed: ${suites[$i]} ($(grep -o 'Ran [0-9]* tests\? in [0-9.]*s' "$logs/$i"))"
  else
    echo "FAILED: ${suites[$i]}"
    grep -v '^send:\|^recv:' "$logs/$i" | tail -150
    failed=1
  fi
done
exit $failed
