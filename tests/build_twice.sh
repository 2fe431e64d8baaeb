#!/usr/bin/env bash
# build_twice.sh SOURCE_DIR [MBEDTLS_SOURCE]: a build with nothing changed
# builds nothing. In a scratch build directory, the gateway and vboard are
# configured and built as ./run.sh does (with the TLS library from
# MBEDTLS_SOURCE; none: without it), then configured again; the second
# build must have nothing to compile or link (a file that configuring
# rewrites each time would make every ./run.sh relink the gateway).
set -euo pipefail
src=$1
tls=(-DGATEWAY_TLS=OFF)
[ -n "${2:-}" ] && tls=(-DGATEWAY_TLS=ON "-DGATEWAY_MBEDTLS_SOURCE=$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
args=(-S "$src" -B "$work/b" -G Ninja -DGATEWAY_WERROR=ON "${tls[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  -DGATEWAY_TESTS=OFF -DGATEWAY_BENCH=OFF)
cmake "${args[@]}" >"$work/log" 2>&1 || { cat "$work/log" >&2; exit 1; }
cmake --build "$work/b" -j 4 --target gateway vboard >"$work/log" 2>&1 || { cat "$work/log" >&2; exit 1; }
cmake "${args[@]}" >"$work/log" 2>&1 || { cat "$work/log" >&2; exit 1; }
again=$(ninja -C "$work/b" -n -d explain gateway vboard 2>&1)
if ! grep -q "no work to do" <<<"$again"; then
  echo "a second build with nothing changed would build:" >&2
  echo "$again" >&2
  exit 1
fi
echo "second build: nothing to do"
