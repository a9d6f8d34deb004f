// The cap on sign-up notices: the window, the once-a-minute report and sharing across threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "signup/limit.h"

namespace {

using signup::NoticeLimiter;
using std::chrono::seconds;

TEST(NoticeLimiter, AdmitsPerMinuteAndReportsDropsOncePerMinute) {
  struct Step {
    seconds at;
    bool send;
    int64_t report;  // 0: no report
  };
  const Step steps[] = {
      {seconds(0), true, 0},    // the first notice opens a window
      {seconds(1), true, 0},    // the limit reached
      {seconds(2), false, 1},   // the first drop is reported
      {seconds(59), false, 0},  // the same minute: counted, not reported again
      {seconds(60), true, 0},   // a new window opens with this notice
      {seconds(61), true, 0},   // ...and fills
      {seconds(62), false, 3},  // a minute after the last report: every drop so far
      {seconds(63), false, 0},  // reported a second ago
      {seconds(200), true, 0},  // after a quiet spell
  };
  NoticeLimiter limiter(2);
  const NoticeLimiter::Clock::time_point start{};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at.count());
    const auto verdict = limiter.Admit(start + step.at);
    EXPECT_EQ(verdict.send, step.send);
    EXPECT_EQ(verdict.report.value_or(0), step.report);
  }
}

TEST(NoticeLimiter, ZeroAdmitsEverything) {
  NoticeLimiter limiter(0);
  const NoticeLimiter::Clock::time_point start{};
  for (int i = 0; i < 1000; ++i) {
    const auto verdict = limiter.Admit(start);
    ASSERT_TRUE(verdict.send) << i;
    ASSERT_FALSE(verdict.report) << i;
  }
}

TEST(NoticeLimiter, ThreadsTogetherGetNoMoreThanTheLimit) {
  NoticeLimiter limiter(100);
  const NoticeLimiter::Clock::time_point start{};
  std::atomic<int> sent{0}, reports{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        const auto verdict = limiter.Admit(start);
        sent += verdict.send;
        reports += verdict.report.has_value();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sent, 100);
  EXPECT_EQ(reports, 1);
}

}  // namespace
