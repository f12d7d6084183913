#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test: formatting, the C++
# suites in the normal build (warnings as errors) and again under AddressSanitizer and
# UndefinedBehaviorSanitizer, the concurrency tests under ThreadSanitizer, and the page's tests.
# The page's tests and the ThreadSanitizer build share nothing with the other C++ suites, so they
# run beside them; each one's output is shown whole once it ends.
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

# run_preset <preset> [build targets...] [-- ctest arguments...]; RUSKEL_JOBS overrides the build's
# job count.
run_preset() {
  local preset="$1"; shift
  local targets=()
  while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do targets+=(--target "$1"); shift; done
  [ "${1:-}" = "--" ] && shift
  echo "== build: $preset"
  cmake --preset "$preset" -DRUSKEL_WERROR=ON >/dev/null
  cmake --build --preset "$preset" -j "${RUSKEL_JOBS:-$jobs}" "${targets[@]}"
  echo "== test: $preset"
  ctest --preset "$preset" -j "$jobs" "$@"
}

logs="build/logs"
mkdir -p "$logs"
lanes=()
lane_pids=()
# in_background <name> <command...>: runs the command beside the rest, its output to a log.
in_background() {
  local name="$1"; shift
  echo "== started beside the rest: $name (log: $logs/$name.log)"
  "$@" >"$logs/$name.log" 2>&1 &
  lanes+=("$name")
  lane_pids+=("$!")
}
# Waits for every background lane, shows its output and fails if any failed. Also run on an early
# exit, so that nothing started here outlives the script.
collect_lanes() {
  local failed=0 i
  for i in "${!lane_pids[@]}"; do
    if wait "${lane_pids[$i]}"; then
      echo "== passed: ${lanes[$i]}"
    else
      echo "== FAILED: ${lanes[$i]}"
      failed=1
    fi
    cat "$logs/${lanes[$i]}.log"
  done
  lanes=()
  lane_pids=()
  return "$failed"
}
trap collect_lanes EXIT

web_tests() { (cd web && npm test); }
# The engine's concurrency test under ThreadSanitizer (this preset builds without desktop/). A
# small build, given two jobs so that it takes little from the normal build beside it.
tsan_tests() {
  TSAN_OPTIONS=halt_on_error=1 RUSKEL_JOBS=2 \
    run_preset tsan companion_concurrency_test -- -R '^ConcurrencyTest\.'
}

if [ -f web/package.json ]; then
  in_background web-tests web_tests
fi
in_background tsan tsan_tests

run_preset dev
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_preset asan

trap - EXIT
collect_lanes
echo "== all passed"
