#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (build-fuzz/, -DQS_FUZZ=ON) and runs each for
# the given number of seconds (default 60) on its committed seed corpus, all targets at once.
#   scripts/fuzz.sh [seconds]
# New inputs the fuzzer finds go to build-fuzz/corpus/<target>/, never into fuzz/corpus/. A crash
# leaves its input in build-fuzz/artifacts/ and fails the run; add it to fuzz/corpus/<target>/
# with the fix. Prints the executions of each target; exits non-zero when any target failed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build=build-fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQS_FUZZ=ON \
  -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target fuzz_targets -j "$(nproc)"

mkdir -p "$build/artifacts" "$build/logs"
targets=()
for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done

# A leak report would stop a run at its first input; ASan still checks every access.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t"
  "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" \
    "$build/corpus/$t" "fuzz/corpus/$t" >"$build/logs/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then status=ok; else status=FAILED; failed=1; fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$t.log" | tail -1)
  echo "fuzz: $t: ${runs:-?} executions in ${seconds}s: $status"
  if [ "$status" = FAILED ]; then tail -40 "$build/logs/$t.log"; fi
done
exit "$failed"
