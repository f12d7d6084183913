#!/usr/bin/env bash
# Builds the page (web/) into the given folder: the type check, then Vite. The build system runs
# it when the page's sources, its configuration or its locked packages change
# (desktop/CMakeLists.txt); it needs what scripts/setup.sh installs.
set -euo pipefail
out="$(realpath -m "${1:?usage: scripts/build-page.sh <output folder>}")"
cd "$(dirname "$0")/.."
source scripts/lib.sh
use_project_node
version="$(node --version 2>/dev/null || true)"
if ! node_accepted "$version"; then
  echo "page: the page's tools need Node.js ^20.19, ^22.12 or >= 24 (found: ${version:-none});" \
    "scripts/setup.sh installs one" >&2
  exit 1
fi
if [ ! -d web/node_modules ]; then
  echo "page: the page's npm packages are missing; scripts/setup.sh installs them" >&2
  exit 1
fi
cd web
node_modules/.bin/tsc --noEmit
node_modules/.bin/vite build --outDir "$out" --emptyOutDir --logLevel warn
