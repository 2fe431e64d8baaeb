#!/usr/bin/env bash
# Installs what is missing, builds, and runs the gateway on the virtual board
# in ./board (kept between runs). Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
scripts/build.sh plain -DCMAKE_BUILD_TYPE=RelWithDebInfo
exec build-plain/vboard/vboard run "${1:-board}"
