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
exec build/release/desktop/ruskel-companion "$@"
