#!/usr/bin/env bash
# build.sh NAME [cmake options...] [--target TARGET...]: configures and builds
# build-NAME (every target, or those named), warnings as errors, with as many
# jobs as the machine has processors (nproc). The build has Modbus/TCP
# Security, and configuring fails when the TLS library's source is missing
# (scripts/deps.sh fetches it); -DGATEWAY_TLS=OFF among the options builds
# without it. A build directory is configured when it is new or the options
# differ from its last ones; configure's output is shown when it fails, and
# only then.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lock.sh
name=$1; shift
opts=()
targets=()
while [ $# -gt 0 ]; do
  if [ "$1" = --target ]; then
    shift
    targets=("$@")
    break
  fi
  opts+=("$1"); shift
done
args=(-S . -B "build-$name" -G Ninja -DGATEWAY_WERROR=ON -DGATEWAY_TLS=ON "${opts[@]}")
# Configured once for these options: a build directory configured with the
# same ones before is only built (Ninja configures again by itself when a
# CMake file has changed).
stamp="build-$name/.build-sh-options"
if [ ! -f "build-$name/build.ninja" ] || [ "$(cat "$stamp" 2>/dev/null)" != "${args[*]}" ]; then
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  rm -f "$stamp"
  if ! cmake "${args[@]}" >"$log" 2>&1; then
    cat "$log" >&2
    echo "build.sh: configuring build-$name failed (its output above)" >&2
    exit 1
  fi
  printf '%s' "${args[*]}" >"$stamp"
fi
cmake --build "build-$name" -j "$(nproc)" ${targets[@]+--target "${targets[@]}"}
