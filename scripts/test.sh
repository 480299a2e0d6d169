#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite: once in a release
# build, once more under AddressSanitizer + UndefinedBehaviorSanitizer, the concurrent
# parts under ThreadSanitizer, and every fuzz target for a fixed number of runs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/include_graph.sh --check
scripts/deps.sh test
jobs="$(nproc)"
passed=0
log=$(mktemp)
trap 'rm -f "$log"' EXIT

# Runs ctest with the given options and adds its test count to the total (a failure ends
# the script through set -e before anything is counted).
run_ctest() {
  ctest "$@" --output-on-failure --parallel "$jobs" | tee "$log"
  passed=$((passed + $(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$log")))
}

echo "== release build"
scripts/build.sh build -DTARVELO_WERROR=ON -DTARVELO_BENCH=OFF
run_ctest --test-dir build

# The sanitizer builds keep warnings on but not fatal: GCC 12's analysis of instrumented code
# reports uninitialised reads and mismatched deletes inside the standard library and Asio
# that do not exist. The release build above already fails on any warning of our own.
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
scripts/build.sh build-asan -DTARVELO_BENCH=OFF -DTARVELO_SANITIZE=address \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  run_ctest --test-dir build-asan

echo "== ThreadSanitizer build (runtime, device jobs, server, cloud)"
scripts/build.sh build-tsan -DTARVELO_BENCH=OFF -DTARVELO_SANITIZE=thread \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_ctest --test-dir build-tsan -L 'base|device|server|cloud'

if [ -x scripts/fuzz.sh ]; then
  echo "== fuzz targets"
  scripts/fuzz.sh ci | tee "$log"
  passed=$((passed + $(grep -c ': [0-9]* runs, no finding$' "$log")))
fi
echo "suite: $passed passed, 0 failed"
