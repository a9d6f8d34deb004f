#!/usr/bin/env bash
# Installs what is missing, then builds and runs every suite: the unit and end-to-end suites on a
# plain build (build/) and on one with AddressSanitizer and UndefinedBehaviorSanitizer
# (build-asan/), the browser test, the end-to-end tests of shared state under ThreadSanitizer
# (build-tsan/), each fuzz target for 30 s (build-fuzz/), and the end-to-end suite against a real
# local Druid with the plain and the ASan binary (scripts/test_real_druid.sh).
#
# Sized to the machine: compile and link jobs from the cores and the memory; the sanitizer and
# fuzz builds, and the start of the local Druid, run in the background at the lowest CPU
# priority while the plain suites run, so they take only the cores those suites leave idle.
# Prints each step's time; exits non-zero when any build or test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
began=$SECONDS
step_began=$SECONDS
step_done() {
  echo "test: $1: $((SECONDS - step_began)) s (total $((SECONDS - began)) s)"
  step_began=$SECONDS
}

scripts/setup.sh
python3 -m pip install --quiet --disable-pip-version-check --root-user-action=ignore \
  -r tests/requirements.txt
step_done "packages"

# The house rules first, in seconds: includes keep the direction of the layers, and every C++
# file is as clang-format 19 writes it (reformat with: git ls-files '*.cpp' '*.h' | xargs
# clang-format-19 -i).
python3 scripts/check_layers.py
python3 -m pytest -q -p no:cacheprovider tests/scripts
git ls-files '*.cpp' '*.h' | xargs clang-format-19 --dry-run -Werror
step_done "layer and format checks"

cores=$(nproc)
memory_gb=$(awk '/^MemAvailable:/ {print int($2 / 1048576)}' /proc/meminfo)
# A sanitizer compile holds up to about 1.5 GB and a link of the test binary about 3 GB.
jobs=$(( cores < memory_gb * 2 / 3 ? cores : memory_gb * 2 / 3 ))
jobs=$(( jobs > 0 ? jobs : 1 ))
link_jobs=$(( memory_gb / 4 > 0 ? memory_gb / 4 : 1 ))
# The schema-driven fuzz run is CPU-bound: a small machine gets a shorter one.
export QS_FUZZ_SECONDS=${QS_FUZZ_SECONDS:-$(( cores >= 4 ? 45 : 30 ))}
echo "test: $cores cores, $memory_gb GB available: $jobs compile jobs, $link_jobs link jobs"

configure() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQS_LINK_JOBS="$link_jobs" \
    "$@" >/dev/null
}
run_ctest() { (cd "$1" && ctest --output-on-failure -j "$cores"); }

# The plain, ThreadSanitizer and fuzz builds are kept free of warnings: a new one fails the run
# (the ASan build is not: GCC raises -Wmaybe-uninitialized there inside Boost and std::function).
configure build -DQS_SANITIZE=OFF -DQS_WERROR=ON
cmake --build build -j "$jobs"
step_done "plain build"

# The other builds, then the local Druid, in the background (see above); their output goes to
# build-logs/ and is shown if they fail. Each build leaves build-logs/NAME.built when it is done, so
# that its suite starts while the next build goes on in the cores the suites leave idle.
mkdir -p build-logs
rm -f build-logs/*.built
background_builds() {
  configure build-asan -DQS_SANITIZE=ON &&
    cmake --build build-asan -j "$jobs" && touch build-logs/asan.built &&
    configure build-tsan -DQS_SANITIZE_THREAD=ON -DQS_WERROR=ON &&
    cmake --build build-tsan -j "$jobs" --target query-service && touch build-logs/tsan.built &&
    configure build-fuzz -DQS_FUZZ=ON -DBUILD_TESTING=OFF -DQS_WERROR=ON &&
    cmake --build build-fuzz -j "$jobs" --target fuzz_targets && touch build-logs/fuzz.built
}
nice -n 19 bash -c "$(declare -f configure background_builds); jobs=$jobs link_jobs=$link_jobs; background_builds" \
  >build-logs/builds.log 2>&1 &
builds_pid=$!
druid_pid=
started_druid=
cleanup() {
  # A failed step leaves no background work behind, and no Druid that this run started.
  kill "$builds_pid" $druid_pid 2>/dev/null || true
  if [[ -n $started_druid ]]; then
    echo "test: stopping the Druid this run started"
    tools/druid/stop.sh >/dev/null 2>&1 || true
  fi
}
trap cleanup EXIT

. tools/druid/env.sh
if curl -fsS -o /dev/null --max-time 3 "$QS_DRUID_BROKER_URL/druid/broker/v1/readiness" 2>/dev/null; then
  echo "test: using the Druid already running at $QS_DRUID_BROKER_URL (left running)"
else
  started_druid=yes
  nice -n 19 bash -c 'tools/druid/start.sh && tools/druid/ingest.sh --if-needed --max-age-hours 12 >/dev/null' \
    >build-logs/druid.log 2>&1 &
  druid_pid=$!
fi

wait_background() {
  local pid=$1 what=$2 log=$3
  if ! wait "$pid"; then
    tail -60 "$log"
    echo "test: FAILED: $what (log above: $log)" >&2
    exit 1
  fi
}

# Waits for one of the background builds: fails when the chain of builds ended without it.
wait_build() {
  local name=$1
  while [[ ! -e build-logs/$name.built ]]; do
    if ! kill -0 "$builds_pid" 2>/dev/null; then
      wait_background "$builds_pid" "the sanitizer and fuzz builds" build-logs/builds.log
      [[ -e build-logs/$name.built ]] && break
      echo "test: FAILED: the $name build (log: build-logs/builds.log)" >&2
      exit 1
    fi
    sleep 1
  done
}

run_ctest build
step_done "plain unit and end-to-end suites"
# A real headless Chromium against the plain build (tests/browser).
(cd tests/browser && npm ci --no-audit --no-fund --silent &&
  QS_BINARY="$PWD/../../build/query-service" npm test --silent)
step_done "browser test"

wait_build asan
step_done "waiting for the background ASan build"

ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 run_ctest build-asan
step_done "ASan+UBSan unit and end-to-end suites"

# ThreadSanitizer over the tests that drive shared state: the Druid clients and their pools,
# the event loop's threads, the analytics queue, concurrent and abandoned exchanges, the signal
# path and the drain, the metrics every thread updates and the soak. A report fails the test of
# the service that printed it (conftest.py). The rest of the suite (request parsing, the reply
# schemas, the fakes themselves) runs one request at a time, and the plain and ASan runs cover it.
tsan_tests=(test_faults.py test_soak.py test_analytics_signup.py test_sql_routes.py
            test_native_routes.py test_malformed_http.py test_request_path.py test_process.py
            test_metrics.py test_drain.py)
wait_build tsan
step_done "waiting for the background TSan build"
QS_BINARY="$PWD/build-tsan/query-service" TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp halt_on_error=0" \
  python3 -m pytest -q -p no:cacheprovider "${tsan_tests[@]/#/tests/e2e/}"
step_done "ThreadSanitizer end-to-end tests"

wait_build fuzz
wait_background "$builds_pid" "the sanitizer and fuzz builds" build-logs/builds.log
step_done "waiting for the background fuzz build"
scripts/fuzz.sh 30
step_done "fuzz targets"

if [[ -n $druid_pid ]]; then
  wait_background "$druid_pid" "starting and loading the local Druid" build-logs/druid.log
  step_done "waiting for the local Druid"
fi
scripts/test_real_druid.sh build/query-service build-asan/query-service
step_done "real-Druid suite"
echo "test: all suites passed in $((SECONDS - began)) s"
