// What one duration observation costs when every loop thread records into the same series:
// prometheus-cpp's Histogram (a mutex per observation) beside the sharded series the service
// uses (one library histogram per thread, added up at scrape).
//
//   cmake --build build --target metrics_bench && build/metrics_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <prometheus/histogram.h>

#include "platform/metrics/sharded_histogram.h"

namespace {

prometheus::Histogram& Shared() {
  static prometheus::Histogram histogram(platform::metrics::DurationBuckets());
  return histogram;
}

platform::metrics::ShardedHistogramFamily::Series& Sharded() {
  static platform::metrics::ShardedHistogramFamily family("bench_seconds", "bench",
                                                          platform::metrics::DurationBuckets());
  static auto& series = family.Add({});
  return series;
}

void LibraryHistogram(benchmark::State& state) {
  double v = 0.003;
  for (auto _ : state) Shared().Observe(v);
}

void ShardedHistogram(benchmark::State& state) {
  double v = 0.003;
  for (auto _ : state) Sharded().Observe(v);
}

BENCHMARK(LibraryHistogram)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(ShardedHistogram)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
