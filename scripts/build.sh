#!/usr/bin/env bash
# build.sh NAME [cmake options...] [--target TARGET...]: configures and builds
# build-NAME (every target, or those named), warnings as errors.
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
cmake -S . -B "build-$name" -G Ninja -DGATEWAY_WERROR=ON "${opts[@]}" >/dev/null
cmake --build "build-$name" -j "$(nproc)" ${targets[@]+--target "${targets[@]}"}
