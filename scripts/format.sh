#!/usr/bin/env bash
# format.sh [--check] [PATH...]: brings the project's C++ files to the style
# in .clang-format (clang-format 14, the version the check is made with).
# With --check nothing is changed: every file that does not match is named
# with its diff, and the script fails. Without PATHs it covers the project's
# own C++ (FORMAT_DIRS below); generated files (build-*/), the fetched
# GoogleTest (cmake/googletest) and the fuzz corpus are not its business.
set -euo pipefail
cd "$(dirname "$0")/.."

FORMAT_DIRS=(main.cpp task common drivers vboard tests bench fuzz)

check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
[ $# -eq 0 ] && set -- "${FORMAT_DIRS[@]}"

tool=clang-format-14
command -v "$tool" >/dev/null || { echo "format.sh: $tool is missing (scripts/deps.sh installs it)" >&2; exit 2; }

mapfile -t files < <(find "$@" -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) | sort)

if [ $check -eq 0 ]; then
  [ ${#files[@]} -eq 0 ] || "$tool" -i --style=file "${files[@]}"
  exit 0
fi

bad=0
for f in "${files[@]}"; do
  if ! "$tool" --style=file "$f" | diff -u --label "$f" --label "$f (formatted)" "$f" - ; then
    bad=$((bad + 1))
  fi
done
if [ $bad -ne 0 ]; then
  echo "format.sh: $bad file(s) do not match .clang-format; scripts/format.sh rewrites them" >&2
  exit 1
fi
echo "format: ${#files[@]} files match .clang-format"
