#!/usr/bin/env bash
# Installs what is missing, builds the service alone (the service preset: no tests, no
# benchmarks) into build/ and starts it in the foreground on the simulated MCF unless
# MCF_MOCK is already set in the environment (which, like every variable of the environment,
# also wins over .env files).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build
scripts/build.sh --preset service
export MCF_MOCK="${MCF_MOCK-1}"
exec build/driver/tarvelo_driver
