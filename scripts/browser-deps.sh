#!/usr/bin/env bash
# Installs what the browser test of the board's page needs: Debian's
# Chromium and Node.js, and the test's npm packages: playwright-core, which
# drives the installed Chromium and downloads no browser of its own, and
# axe-core, the accessibility checker the test runs in the page.
set -euo pipefail
cd "$(dirname "$0")/.."
packages=(chromium nodejs)
# Debian's npm, unless this machine's Node.js brings its own.
command -v npm >/dev/null || packages+=(npm)
scripts/deps.sh "${packages[@]}"
dir=tests/browser
if [ ! -d "$dir/node_modules/playwright-core" ] || [ ! -d "$dir/node_modules/axe-core" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --prefix "$dir" --no-audit --no-fund
fi
