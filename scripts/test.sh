#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test: formatting, the C++
# suites in the normal build (warnings as errors) and again under AddressSanitizer and
# UndefinedBehaviorSanitizer, the concurrency tests under ThreadSanitizer, and the page's tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs="$(nproc)"
scripts/format.sh --check

# The desktop application embeds the built page, so the page is built first.
if [ -f web/package.json ]; then
  echo "== build: web"
  (cd web && npm run build)
fi

# run_preset <preset> [build targets...] [-- ctest arguments...]
run_preset() {
  local preset="$1"; shift
  local targets=()
  while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do targets+=(--target "$1"); shift; done
  [ "${1:-}" = "--" ] && shift
  echo "== build: $preset"
  cmake --preset "$preset" -DRUSKEL_WERROR=ON >/dev/null
  cmake --build --preset "$preset" -j "$jobs" "${targets[@]}"
  echo "== test: $preset"
  ctest --preset "$preset" -j "$jobs" "$@"
}

run_preset dev
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_preset asan -- -LE slow
# The engine's concurrency test under ThreadSanitizer (this preset builds without desktop/).
TSAN_OPTIONS=halt_on_error=1 run_preset tsan companion_concurrency_test -- -R '^ConcurrencyTest\.'

if [ -f web/package.json ]; then
  echo "== test: web"
  (cd web && npm test)
fi
