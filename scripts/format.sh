#!/usr/bin/env bash
# Formats the C++ sources with clang-format and the page (web/) with Prettier; --check only reports
# files that differ.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
mapfile -t files < <(git ls-files --cached --others --exclude-standard -- \
  'core/*.h' 'core/*.cpp' 'desktop/*.h' 'desktop/*.cpp' 'tests/*.h' 'tests/*.cpp' \
  'bench/*.h' 'bench/*.cpp')
if [ "${1:-}" = "--check" ]; then
  [ "${#files[@]}" -eq 0 ] || clang-format --dry-run --Werror "${files[@]}"
  echo "format: ${#files[@]} C++ files clean"
else
  [ "${#files[@]}" -eq 0 ] || clang-format -i "${files[@]}"
fi

# The page's formatter is one of its npm packages (scripts/setup.sh installs them).
if [ ! -x web/node_modules/.bin/prettier ]; then
  echo "format: the page's npm packages are missing or older than its lockfile;" \
    "scripts/setup.sh installs them" >&2
  # A check must not pass without having looked.
  [ "${1:-}" != "--check" ]
  exit
fi
use_project_node
if [ "${1:-}" = "--check" ]; then
  (cd web && node_modules/.bin/prettier --check --log-level warn .)
  echo "format: the page is clean"
else
  (cd web && node_modules/.bin/prettier --write --log-level warn .)
fi
