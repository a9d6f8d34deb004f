// A histogram family whose series threads observe without meeting on one lock. prometheus-cpp's
// Histogram takes a mutex of its own at every observation, so one histogram per route would be
// a lock that every loop thread shares: each series here keeps one library histogram per
// thread (a shard), and a scrape adds the shards up into the one series Prometheus sees.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/histogram.h>
#include <prometheus/labels.h>
#include <prometheus/metric_family.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::metrics {

// Request and exchange durations in seconds, from 1 ms to 60 s.
const std::vector<double>& DurationBuckets();

class ShardedHistogramFamily : public prometheus::Collectable {
 public:
  class Series {
   public:
    explicit Series(const std::vector<double>& bounds);
    // Lock-free for the caller's thread but for its own shard's mutex, which only a scrape
    // shares.
    void Observe(double value);
    prometheus::ClientMetric Merged() const;

   private:
    std::vector<std::unique_ptr<prometheus::Histogram>> shards_;
  };

  ShardedHistogramFamily(std::string name, std::string help, std::vector<double> bounds);

  // A series with these labels, made at start-up and kept by the caller; it lives as long as
  // the family.
  Series& Add(const prometheus::Labels& labels);

  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  std::string name_;
  std::string help_;
  std::vector<double> bounds_;
  mutable std::mutex mu_;  // start-up additions against scrapes; no request takes it
  std::deque<std::pair<prometheus::Labels, Series>> series_;
};

// Made, and added to the process's scrape, once per name for the life of the process.
ShardedHistogramFamily& NewShardedHistogramFamily(std::string name, std::string help,
                                                  std::vector<double> bounds);

}  // namespace platform::metrics
