#!/usr/bin/env bash
# Fails when a C++ file of ours differs from what clang-format 14 makes of it (.clang-format).
set -euo pipefail
cd "$(dirname "$0")/.."
fmt="$(command -v clang-format-14 || command -v clang-format)"
files=$(git ls-files '*.cpp' '*.h')
bad=0
for f in $files; do
  if ! "$fmt" --dry-run --Werror "$f" >/dev/null 2>&1; then
    echo "needs formatting: $f"
    bad=1
  fi
done
if [ "$bad" -ne 0 ]; then
  echo "run: clang-format -i <file>"
  exit 1
fi
echo "formatting ok"
