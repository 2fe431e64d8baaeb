#!/usr/bin/env bash
# build.sh NAME [cmake options...] [--target TARGET...]: configures and builds
# build-NAME (every target, or those named), warnings as errors, with as many
# jobs as the machine has processors (nproc). The build has Modbus/TCP
# Security, and configuring fails when mbedTLS is missing; -DGATEWAY_TLS=OFF
# among the options builds without it. Configure's output is shown when it
# fails, and only then.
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
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! cmake -S . -B "build-$name" -G Ninja -DGATEWAY_WERROR=ON -DGATEWAY_TLS=ON "${opts[@]}" >"$log" 2>&1; then
  cat "$log" >&2
  echo "build.sh: configuring build-$name failed (its output above)" >&2
  exit 1
fi
cmake --build "build-$name" -j "$(nproc)" ${targets[@]+--target "${targets[@]}"}
