/*
 * Spreads the observations of each series over several library histograms and adds them up when
 * scraped. A thread keeps the shard number it drew first and uses it in every series, so observing
 * takes no family lock. Adding a series and collecting share the family's mutex, and the scrape
 * reaches the family through the process's list of collectables.
 */
#include "platform/metrics/sharded_histogram.h"

#include <prometheus/metric_family.h>
#include <prometheus/metric_type.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include "platform/metrics/registry.h"

namespace platform::metrics {
namespace {

// As many shards as the machine runs threads at once; threads beyond that share shards, which
// stays correct (each shard locks) and only then meets another thread.
size_t ShardCount() {
  // hardware_concurrency may return 0 when it cannot tell; the lower bound of 1 keeps the modulo
  // in ThreadShard defined and gives Merged a first shard to start from.
  static const size_t count = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 64);
  return count;
}

// Each thread's shard, handed out in turn the first time the thread observes.
size_t ThreadShard() {
  static std::atomic<size_t> next{0};
  // Relaxed order is enough, as only the distinctness of the numbers matters. With 8 shards, the
  // thread that drew 9 uses shard 1.
  thread_local const size_t shard = next.fetch_add(1, std::memory_order_relaxed);
  return shard % ShardCount();
}

}  // namespace

const std::vector<double>& DurationBuckets() {
  static const std::vector<double> buckets{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                           0.5,   1,      2.5,   5,    10,    30,   60};
  return buckets;
}

ShardedHistogramFamily::Series::Series(const std::vector<double>& bounds) {
  shards_.reserve(ShardCount());
  for (size_t i = 0; i < ShardCount(); ++i) {
    shards_.push_back(std::make_unique<prometheus::Histogram>(bounds));
  }
}

void ShardedHistogramFamily::Series::Observe(double value) {
  shards_[ThreadShard()]->Observe(value);
}

prometheus::ClientMetric ShardedHistogramFamily::Series::Merged() const {
  prometheus::ClientMetric merged = shards_.front()->Collect();
  for (size_t i = 1; i < shards_.size(); ++i) {
    const prometheus::ClientMetric shard = shards_[i]->Collect();
    merged.histogram.sample_count += shard.histogram.sample_count;
    merged.histogram.sample_sum += shard.histogram.sample_sum;
    for (size_t b = 0; b < merged.histogram.bucket.size(); ++b) {
      // Cumulative counts may be added bucket by bucket because all shards were built from the
      // same bounds: 3 and 5 observations up to 0.1 give 8.
      merged.histogram.bucket[b].cumulative_count += shard.histogram.bucket[b].cumulative_count;
    }
  }
  return merged;
}

ShardedHistogramFamily::ShardedHistogramFamily(std::string name, std::string help,
                                               std::vector<double> bounds)
    : name_(std::move(name)), help_(std::move(help)), bounds_(std::move(bounds)) {}

ShardedHistogramFamily::Series& ShardedHistogramFamily::Add(const prometheus::Labels& labels) {
  std::lock_guard lock(mu_);
  for (auto& [existing, series] : series_) {
    if (existing == labels) return series;
  }
  // A deque leaves its elements in place when it grows at the end, so references handed out
  // earlier stay valid; a vector would move them.
  return series_
      .emplace_back(std::piecewise_construct, std::forward_as_tuple(labels),
                    std::forward_as_tuple(bounds_))
      .second;
}

std::vector<prometheus::MetricFamily> ShardedHistogramFamily::Collect() const {
  prometheus::MetricFamily family{name_, help_, prometheus::MetricType::Histogram, {}};
  std::lock_guard lock(mu_);
  for (const auto& [labels, series] : series_) {
    prometheus::ClientMetric metric = series.Merged();
    for (const auto& [name, value] : labels) metric.label.push_back({name, value});
    family.metric.push_back(std::move(metric));
  }
  return {std::move(family)};
}

ShardedHistogramFamily& NewShardedHistogramFamily(std::string name, std::string help,
                                                  std::vector<double> bounds) {
  auto family =
      std::make_shared<ShardedHistogramFamily>(std::move(name), std::move(help), std::move(bounds));
  // Taken before the pointer is moved away; the list of collectables then owns the family, which
  // keeps the returned reference valid.
  ShardedHistogramFamily& kept = *family;
  AddCollectable(std::move(family));
  return kept;
}

}  // namespace platform::metrics
