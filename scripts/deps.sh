#!/usr/bin/env bash
# Installs the Debian packages that are missing for a purpose: build, test or bench.
# Usage: scripts/deps.sh build|test|bench
set -euo pipefail

build=(g++ cmake ninja-build pkg-config ca-certificates libboost1.81-dev libboost-url1.81-dev
       libssl-dev libudev-dev libfmt-dev libicu-dev libgtest-dev libgmock-dev libbenchmark-dev)
test=(python3 python3-websockets umockdev curl openssl nlohmann-json3-dev clang-19 libclang-rt-19-dev
      chromium)
bench=(wrk nginx-light nlohmann-json3-dev hyperfine)

wanted=("${build[@]}")
case "${1:-build}" in
  build) ;;
  test) wanted+=("${test[@]}") ;;
  bench) wanted+=("${test[@]}" "${bench[@]}") ;;
  *) echo "usage: $0 build|test|bench" >&2; exit 2 ;;
esac

missing=()
for pkg in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}" >&2
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi
