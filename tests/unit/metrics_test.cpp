/*
 * Checks two parts of the process metrics: that observations made by many threads at once add up
 * exactly when a histogram family is collected, and that the text of a Linux process stat line is
 * turned into seconds and bytes. The two tests share no state, and the expected numbers can be
 * worked out by hand from their inputs.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/metrics/process_metrics.h"
#include "platform/metrics/sharded_histogram.h"

namespace platform::metrics {
namespace {

TEST(ShardedHistogram, AScrapeAddsUpWhatEveryThreadObserved) {
  ShardedHistogramFamily family("test_seconds", "help", {0.1, 1});
  auto& series = family.Add({{"route", "r"}});
  EXPECT_EQ(&series, &family.Add({{"route", "r"}}));  // one series per label set
  constexpr int kThreads = 8, kEach = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&series] {
      for (int i = 0; i < kEach; ++i) series.Observe(i % 2 == 0 ? 0.05 : 0.5);
    });
  }
  // Collecting after the join makes the count exact, because every Observe() has returned by then.
  // The threads also hold a reference into `family`, which must outlive them.
  for (auto& t : threads) t.join();

  const auto families = family.Collect();
  ASSERT_EQ(families.size(), 1u);
  ASSERT_EQ(families[0].metric.size(), 1u);
  const auto& metric = families[0].metric[0];
  ASSERT_EQ(metric.label.size(), 1u);
  EXPECT_EQ(metric.label[0].value, "r");
  EXPECT_EQ(metric.histogram.sample_count, uint64_t{kThreads * kEach});
  // Half of the 8,000 observations are 0.05 and half 0.5: 4,000 * 0.55 = 2,200.
  EXPECT_NEAR(metric.histogram.sample_sum, kThreads * kEach / 2 * (0.05 + 0.5), 1e-6);
  ASSERT_EQ(metric.histogram.bucket.size(), 3u);  // 0.1, 1, +Inf, cumulative
  EXPECT_EQ(metric.histogram.bucket[0].cumulative_count, uint64_t{kThreads * kEach / 2});
  EXPECT_EQ(metric.histogram.bucket[1].cumulative_count, uint64_t{kThreads * kEach});
  EXPECT_EQ(metric.histogram.bucket[2].cumulative_count, uint64_t{kThreads * kEach});
}

TEST(ProcessStat, ReadsTheFieldsAfterTheCommandName) {
  // A command name may hold spaces and parentheses; utime 14, stime 15, starttime 22, vsize 23
  // and rss 24 are counted from the last ")".
  const std::string stat =
      "4242 (odd ) name) S 1 4242 4242 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 9 0 1000 "
      "601837568 13730 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 3 0 0 0 0 0\n";
  // At 100 ticks a second, 250 + 50 ticks of CPU time give 3.0 s and a start at tick 1000 gives
  // 10.0 s. The resident size is counted in pages of 4096 bytes.
  const auto parsed = ParseProcessStat(stat, 100, 4096);
  ASSERT_TRUE(parsed);
  EXPECT_DOUBLE_EQ(parsed->cpuSeconds, 3.0);
  EXPECT_DOUBLE_EQ(parsed->startSecondsAfterBoot, 10.0);
  EXPECT_DOUBLE_EQ(parsed->virtualBytes, 601837568.0);
  EXPECT_DOUBLE_EQ(parsed->residentBytes, 13730.0 * 4096);

  // An empty line, one that ends before field 14, and one whose field 14 is not a number.
  for (const char* unreadable : {"", "4242 (cut) S 1 2 3", "4242 (x) S 1 2 3 4 5 6 7 8 9 10 x"}) {
    EXPECT_FALSE(ParseProcessStat(unreadable, 100, 4096)) << unreadable;
  }
}

}  // namespace
}  // namespace platform::metrics
