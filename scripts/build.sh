#!/usr/bin/env bash
# Configures and builds one build tree.
# Usage: scripts/build.sh DIR [--target NAME]... [cmake options...]
# Without --target every target of the tree is built. JOBS: parallel jobs (default: one a processor).
set -euo pipefail
cd "$(dirname "$0")/.."
dir="$1"; shift
targets=()
while [ "${1:-}" = --target ]; do
  targets+=(--target "$2")
  shift 2
done
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build "$dir" --parallel "${JOBS:-$(nproc)}" "${targets[@]}"
