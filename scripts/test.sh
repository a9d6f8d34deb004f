#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole suite twice: a plain build in build/
# and a build with AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/; the
# end-to-end suite once more under ThreadSanitizer (build-tsan/); each fuzz target for 30 s
# (build-fuzz/); then the end-to-end suite against a real local Druid with both binaries
# (scripts/test_real_druid.sh).
# Exits non-zero when any build or test fails.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
python3 -m pip install --quiet --disable-pip-version-check --root-user-action=ignore \
  -r tests/requirements.txt
jobs=$(nproc)

run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
}

run_suite build -DQS_SANITIZE=OFF
# A real headless Chromium against the plain build (tests/browser).
(cd tests/browser && npm ci --no-audit --no-fund --silent &&
  QS_BINARY="$PWD/../../build/query-service" npm test --silent)
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build-asan -DQS_SANITIZE=ON
# ThreadSanitizer over the end-to-end suite and the short soak: the Druid clients, the transport
# and the analytics queue are shared between the server's threads. A report fails the test of
# the service that printed it (tests/e2e/conftest.py).
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQS_SANITIZE_THREAD=ON >/dev/null
cmake --build build-tsan -j "$jobs" --target query-service
# pytest directly rather than through CTest, whose 20-minute limit a small machine can exceed
# at ThreadSanitizer's speed.
QS_BINARY="$PWD/build-tsan/query-service" TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp halt_on_error=0" \
  python3 -m pytest -q -p no:cacheprovider tests/e2e
# Each libFuzzer target for 30 s on its committed corpus.
scripts/fuzz.sh 30
scripts/test_real_druid.sh build/query-service build-asan/query-service
echo "test: all suites passed"
