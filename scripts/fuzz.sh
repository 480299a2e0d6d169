#!/usr/bin/env bash
# The libFuzzer targets (driver/fuzz), built with clang-19 under ASan+UBSan in build-fuzz
# (the fuzz preset).
#   scripts/fuzz.sh ci              each target a fixed number of runs from its seeds; a few
#                                   minutes in all; non-zero exit on any finding
#   scripts/fuzz.sh long [SECONDS]  each target SECONDS (default 600), with a corpus kept in
#                                   build-fuzz/corpus across runs
#   scripts/fuzz.sh build           only configures and builds
# Settings: TARGETS (names without fuzz_, default all), JOBS (fuzzers run side by side;
#           default 2 in ci, 1 in long), CI_RUNS_SCALE (multiplies the ci run counts).
# A finding is written to build-fuzz/artifacts/<target>/; add it to the owning area's unit
# tests as a regression case once fixed.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-ci}
tree=build-fuzz
all_targets=(parse_response send_command read_bill_input invoice_sequence parse_incoming_msg dotenv
             log_filter http_request)
read -r -a targets <<<"${TARGETS:-${all_targets[*]}}"

# Runs per target in ci mode, chosen so that each takes roughly 15 s on one core.
declare -A ci_runs=(
  [parse_response]=1000000 [send_command]=150000 [read_bill_input]=300000 [invoice_sequence]=300000
  [parse_incoming_msg]=600000 [dotenv]=600000 [log_filter]=600000 [http_request]=150000)
declare -A dicts=(
  [parse_response]=mcf [send_command]=mcf [read_bill_input]=json [invoice_sequence]=mcf
  [parse_incoming_msg]=cloud [dotenv]=dotenv [log_filter]=log_filter [http_request]=http)
declare -A max_len=(
  [parse_response]=4096 [send_command]=16384 [read_bill_input]=16384 [invoice_sequence]=4096
  [parse_incoming_msg]=16384 [dotenv]=4096 [log_filter]=1024 [http_request]=8192)

build() {
  command -v clang++-19 >/dev/null || { echo "missing: clang-19 (scripts/deps.sh test)" >&2; exit 2; }
  # the fuzz preset of CMakePresets.json, whose tree is $tree
  cmake --preset fuzz >/dev/null
  local names=()
  for t in "${targets[@]}"; do names+=("fuzz_$t"); done
  cmake --build --preset fuzz --parallel "$(nproc)" --target "${names[@]}"
}

# Leaks count as findings; a report stops the run at the first fault.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
# The symbolizer of the same release as the compiler (llvm-19), for source lines in a report.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && [ -x /usr/lib/llvm-19/bin/llvm-symbolizer ]; then
  export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer
fi

# run TARGET CORPUS_DIR LOG libFuzzer-options...: the seeds are read, never written.
run() {
  local t=$1 corpus=$2 log=$3
  shift 3
  mkdir -p "$corpus" "$tree/artifacts/$t"
  "$tree/driver/fuzz/fuzz_$t" "$@" -dict="driver/fuzz/dict/${dicts[$t]}.dict" \
    -max_len="${max_len[$t]}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$PWD/$tree/artifacts/$t/" "$corpus" "driver/fuzz/corpus/$t" >"$log" 2>&1
}

# The executions of one finished run, from libFuzzer's final statistics.
executions() { awk '/stat::number_of_executed_units/ {print $2}' "$1"; }

# Runs the targets, at most JOBS at a time, each with the given libFuzzer options; prints
# one line per target and fails when any target had a finding.
run_all() {
  local corpus_root=$1 log_root=$2
  shift 2
  local pending=() failed=()
  settle() {
    local entry=${pending[0]} t
    pending=("${pending[@]:1}")
    t=${entry#*:}
    if wait "${entry%%:*}"; then
      echo "  $t: $(executions "$log_root/$t.log") runs, no finding"
    else
      echo "  $t: FINDING; the end of its log ($log_root/$t.log):"
      tail -n 40 "$log_root/$t.log" | sed 's/^/    /'
      failed+=("$t")
    fi
  }
  for t in "${targets[@]}"; do
    while ((${#pending[@]} >= jobs)); do settle; done
    local options=("$@")
    [ "$mode" = ci ] && options+=(-runs="$((ci_runs[$t] * ${CI_RUNS_SCALE:-1}))")
    run "$t" "$corpus_root/$t" "$log_root/$t.log" "${options[@]}" &
    pending+=("$!:$t")
  done
  while ((${#pending[@]})); do settle; done
  if ((${#failed[@]})); then
    echo "fuzz findings in: ${failed[*]} (inputs in $tree/artifacts/)" >&2
    return 1
  fi
}

cores=$(nproc)
case "$mode" in
  build)
    build
    ;;
  ci)
    jobs=${JOBS:-$((cores < 2 ? 1 : 2))}
    build
    work=$(mktemp -d /tmp/tarvelo-fuzz.XXXXXX)
    trap 'rm -rf "$work"' EXIT
    start=$SECONDS
    run_all "$work" "$work" -seed=1
    echo "  fuzzing took $((SECONDS - start)) s"
    ;;
  long)
    jobs=${JOBS:-1}
    seconds=${2:-600}
    build
    mkdir -p "$tree/logs"
    run_all "$tree/corpus" "$tree/logs" -max_total_time="$seconds"
    ;;
  *)
    echo "usage: $0 ci | long [seconds] | build" >&2
    exit 2
    ;;
esac
