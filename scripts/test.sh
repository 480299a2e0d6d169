#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
scripts/build.sh build -DTARVELO_WERROR=ON
ctest --test-dir build --output-on-failure --parallel "$(nproc)"
