#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the application and starts it. Arguments are passed
# to the application (e.g. --hidden).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
if [ -f web/package.json ]; then
  (cd web && npm run build)
fi
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
app=build/release/desktop/ruskel-companion
if [ ! -x "$app" ]; then
  echo "run: the core is built; the desktop application is not part of this build yet"
  exit 0
fi
exec "$app" "$@"
