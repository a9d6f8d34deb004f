#!/usr/bin/env bash
# The load suite in one command: installs wrk and nginx (Debian) when missing, builds the service,
# the broker stand-in and the decode micro-benchmark in Release mode, then runs every scenario
# on loopback and prints the service's figures beside its references (bench/README.md).
#
#   bench/run.sh [--runs N] [--seconds S] [--only latency,throughput,big,waiting,compression,startup]
#
# BENCH_BUILD names the build directory (default build-release). Not part of CI's pass/fail.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
missing=()
for p in wrk nginx; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "bench: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

build="${BENCH_BUILD:-build-release}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target query-service broker_standin scan_decode_bench

# wrk's 2,000 connections of the many-waiting scenario need as many descriptors, and more.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
exec python3 bench/loadbench.py --build "$build" "$@"
