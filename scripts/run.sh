#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the application (release; the program and what it
# needs, no tests or benchmarks) and starts it. Arguments are passed to the application (e.g.
# --hidden). A second run rebuilds only what changed: the page only when its sources did.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# Configured once; the build itself configures again when a CMakeLists.txt changes.
[ -f build/release/build.ninja ] || cmake --preset release >/dev/null
cmake --build --preset release -j "${RUSKEL_JOBS:-$(nproc)}" --target ruskel-companion ruskel-icons
exec build/release/desktop/ruskel-companion "$@"
