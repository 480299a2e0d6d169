#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite: once in a release
# build, once more under AddressSanitizer + UndefinedBehaviorSanitizer, the concurrent
# parts under ThreadSanitizer, and every fuzz target for a fixed number of runs. Each tree
# is also checked against the package lists (scripts/check_deps.py).
# Every stage runs even when an earlier one had failures; the last line gives the totals
# that ctest, the fuzz runs and the package checks reported, and the exit status is
# non-zero when any of them failed. A tree that does not build ends the script at once.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/include_graph.sh --check
scripts/deps.sh test
jobs="$(nproc)"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
passed=0
failed=0
skipped=0
stages=()

# count STAGE PASSED FAILED [SKIPPED]: adds one stage's reported figures to the totals.
count() {
  passed=$((passed + $2))
  failed=$((failed + $3))
  skipped=$((skipped + ${4:-0}))
  stages+=("$(printf '  %-24s %s passed, %s failed, %s skipped' "$1:" "$2" "$3" "${4:-0}")")
}

# run_ctest STAGE ctest-options...: runs ctest and counts what its summary line says
# ("N% tests passed, F tests failed out of T"); the tests it lists as not run count as
# skipped. A run that prints no summary counts as one failure.
run_ctest() {
  local stage=$1
  shift
  ctest "$@" --output-on-failure --parallel "$jobs" 2>&1 | tee "$log" || true
  local summary total bad not_run
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1 || true)
  if [ -z "$summary" ]; then
    echo "$stage: ctest reported no totals" >&2
    count "$stage" 0 1
    return
  fi
  bad=$(sed -E 's/.* ([0-9]+) tests? failed out of.*/\1/' <<<"$summary")
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$summary")
  not_run=$(sed -n '/The following tests did not run:/,/^$/p' "$log" | grep -c '(Skipped)' || true)
  count "$stage" $((total - bad - not_run)) "$bad" "$not_run"
}

# check_deps STAGE PURPOSE TREE [TARGET...]: the package check of one tree, one check.
check_deps() {
  local stage=$1
  shift
  if scripts/check_deps.py "$@"; then count "$stage" 1 0; else count "$stage" 0 1; fi
}

# Each build is a preset of CMakePresets.json (its tree, options and test settings).
echo "== release build"
scripts/build.sh --preset release
check_deps "packages, release" test build
check_deps "packages, service" build build tarvelo_driver
# The configure step of scripts/run.sh (the service preset) on the build list alone, in a
# tree of its own since build/ has the tests on.
cmake --preset service -B build-service >/dev/null
check_deps "packages, run.sh set-up" build build-service
run_ctest "release" --preset release

# The sanitizer builds keep warnings on but not fatal: GCC 12's analysis of instrumented code
# reports uninitialised reads and mismatched deletes inside the standard library and Asio
# that do not exist. The release build above already fails on any warning of our own. Their
# test presets set the sanitizers' options (ASAN_OPTIONS, UBSAN_OPTIONS, TSAN_OPTIONS).
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
scripts/build.sh --preset asan
check_deps "packages, asan" test build-asan
run_ctest "asan+ubsan" --preset asan

echo "== ThreadSanitizer build (runtime, device jobs, server, cloud)"
scripts/build.sh --preset tsan
check_deps "packages, tsan" test build-tsan
run_ctest "tsan" --preset tsan

echo "== fuzz targets"
scripts/fuzz.sh build
check_deps "packages, fuzz" test build-fuzz
scripts/fuzz.sh ci 2>&1 | tee "$log" || true
fuzz_passed=$(grep -c ': [0-9]* runs, no finding$' "$log" || true)
fuzz_failed=$(grep -c ': FINDING; ' "$log" || true)
if ((fuzz_passed + fuzz_failed == 0)); then
  echo "fuzz: scripts/fuzz.sh reported no target" >&2
  fuzz_failed=1
fi
count "fuzz" "$fuzz_passed" "$fuzz_failed"

echo "== totals"
printf '%s\n' "${stages[@]}"
echo "suite: $passed passed, $failed failed, $skipped skipped"
((failed == 0))
