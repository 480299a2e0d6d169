#!/usr/bin/env bash
# Configures and builds one build tree, from a preset of CMakePresets.json or from options.
# Usage: scripts/build.sh --preset NAME [--target NAME]... [cmake options...]
#        scripts/build.sh DIR [--target NAME]... [cmake options...]
# A preset names its tree (release and service: build, asan: build-asan, tsan: build-tsan,
# fuzz: build-fuzz); options given after it are added to the preset's. Without a preset the
# tree DIR is a Release build with Ninja. Without --target every target of the tree is built
# (the service preset builds only the service). JOBS: parallel jobs (default: one a processor).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = --preset ]; then
  configure=(--preset "$2")
  build=(--preset "$2")
  shift 2
else
  configure=(-S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release)
  build=("$1")
  shift
fi
targets=()
while [ "${1:-}" = --target ]; do
  targets+=(--target "$2")
  shift 2
done
cmake "${configure[@]}" "$@" >/dev/null
cmake --build "${build[@]}" --parallel "${JOBS:-$(nproc)}" "${targets[@]}"
