#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test: formatting, the C++
# suites in the normal build (warnings as errors) and again under AddressSanitizer and
# UndefinedBehaviorSanitizer, the concurrency tests under ThreadSanitizer, and the page's tests.
# The page's tests and the ThreadSanitizer build share nothing with the other C++ suites, so they
# run beside them; each one's output is shown whole once it ends.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
source scripts/lib.sh
use_project_node

jobs="$(nproc)"
scripts/format.sh --check

# build_preset <preset> [targets...]; RUSKEL_JOBS overrides the job count.
build_preset() {
  local preset="$1"; shift
  local targets=() target
  for target in "$@"; do targets+=(--target "$target"); done
  echo "== build: $preset"
  cmake --preset "$preset" -DRUSKEL_WERROR=ON >/dev/null
  cmake --build --preset "$preset" -j "${RUSKEL_JOBS:-$jobs}" "${targets[@]}"
}
# test_preset <preset> [ctest arguments...]
test_preset() {
  local preset="$1"; shift
  echo "== test: $preset"
  # The test presets fail a run that matches no test (a renamed suite) instead of passing it.
  ctest --preset "$preset" -j "$jobs" "$@"
}

logs="build/logs"
mkdir -p "$logs"
lanes=()
declare -A lane_pid
# in_background <name> <command...>: runs the command beside the rest, its output to a log.
in_background() {
  local name="$1"; shift
  echo "== started beside the rest: $name (log: $logs/$name.log)"
  "$@" >"$logs/$name.log" 2>&1 &
  lanes+=("$name")
  lane_pid[$name]=$!
}
# finish_lane <name>: waits for it, shows its output and fails if it failed.
finish_lane() {
  local name="$1" status=0
  [ -n "${lane_pid[$name]:-}" ] || return 0
  wait "${lane_pid[$name]}" || status=$?
  unset "lane_pid[$name]"
  echo "== $([ "$status" -eq 0 ] && echo passed || echo FAILED): $name"
  cat "$logs/$name.log"
  return "$status"
}
# Waits for every lane still running; also run on an early exit, so that nothing started here
# outlives the script.
finish_lanes() {
  local failed=0 name
  for name in "${lanes[@]}"; do finish_lane "$name" || failed=1; done
  return "$failed"
}
trap finish_lanes EXIT

# The page's lint rules (ESLint: typescript-eslint, the rules of hooks, the module boundaries),
# then its unit and browser tests.
web_tests() { (cd web && npm run lint && npm test); }
# The engine's concurrency, transfer and completion tests and the HTTP server's under
# ThreadSanitizer (this preset builds without desktop/): a transfer's chunks are hashed on other
# threads than they are stored, and the server's connections run on two threads beside the
# blocking pool. A small build, given two jobs so that it takes little from the normal build
# beside it.
tsan_tests() {
  RUSKEL_JOBS=2 build_preset tsan companion_concurrency_test companion_transfer_test \
    companion_completion_test server_http_test server_limits_test
  TSAN_OPTIONS=halt_on_error=1 test_preset tsan \
    -R '^(ConcurrencyTest|TransferTest|CompletionTest|HttpServerTest|ServerLimitsTest|BodyBudgetTest|ReadTurnsTest|WorkQueueTest)\.'
}

if [ -f web/package.json ]; then
  in_background web-tests web_tests
fi
in_background tsan tsan_tests

build_preset dev
# The sanitizer build compiles while the normal suites run: those wait for what they need, not for
# a time, so the busier machine only slows them.
in_background asan-build build_preset asan
test_preset dev
finish_lane asan-build
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 test_preset asan

trap - EXIT
finish_lanes
echo "== all passed"
