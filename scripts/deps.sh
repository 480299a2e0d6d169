#!/usr/bin/env bash
# Installs the Debian packages that are missing for a purpose, or lists them.
#   scripts/deps.sh build|test|bench         installs what that purpose lacks
#   scripts/deps.sh --list build|test|bench  prints that purpose's packages, one a line
# Each purpose's list is complete by itself: every package whose files the purpose uses is
# named here or is a dependency (Depends, Pre-Depends) of one named here; nothing may come
# only through another purpose, a Recommends or a machine that had it already.
# scripts/check_deps.py checks a build tree against these lists.
set -euo pipefail

# The service binary: compiler, build tools, the libraries it links and the TLS roots it
# embeds.
build=(g++ cmake ninja-build pkg-config ca-certificates libboost1.81-dev libboost-url1.81-dev
       libssl-dev libudev-dev libfmt-dev libicu-dev)
# The whole suite: unit tests (GoogleTest, GoogleMock, umockdev's testbed), the programs
# the tests start (python3 with websockets, curl, openssl, umockdev-wrapper, chromium) and
# the fuzz targets (clang with its fuzzer and sanitizer runtimes; llvm-19 for the
# symbolizer that turns a finding's stack into source lines).
test=(libgtest-dev libgmock-dev libumockdev-dev umockdev python3 python3-websockets curl openssl
      chromium clang-19 libclang-rt-19-dev llvm-19)
# The benchmarks and the load scripts: Google Benchmark, nlohmann-json as the reference
# reader, wrk against nginx, curl and python3 to drive them.
bench=(libbenchmark-dev nlohmann-json3-dev wrk nginx-light hyperfine curl python3)

list=0
if [ "${1:-}" = --list ]; then
  list=1
  shift
fi
wanted=("${build[@]}")
case "${1:-build}" in
  build) ;;
  test) wanted+=("${test[@]}") ;;
  bench) wanted+=("${bench[@]}") ;;
  *) echo "usage: $0 [--list] build|test|bench" >&2; exit 2 ;;
esac
if ((list)); then
  printf '%s\n' "${wanted[@]}" | sort -u
  exit 0
fi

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
