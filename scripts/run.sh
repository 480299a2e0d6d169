#!/usr/bin/env bash
# Installs what is missing, builds a release build into build/ and starts the service
# in the foreground on the simulated MCF (unless MCF_MOCK is already set).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build
scripts/build.sh build
export MCF_MOCK="${MCF_MOCK-1}"
exec build/driver/tarvelo_driver
