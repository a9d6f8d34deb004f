#include "platform/deadline_wheel.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace {

namespace asio = boost::asio;
using platform::DeadlineWheel;
using Clock = DeadlineWheel::Clock;
using std::chrono::milliseconds;

constexpr auto kRes = DeadlineWheel::kResolution;

// An entry that notes when it fired.
struct Probe {
  Probe(DeadlineWheel& wheel) : entry(wheel, [this] { fired.push_back(Clock::now()); }) {}
  std::vector<Clock::time_point> fired;
  DeadlineWheel::Entry entry;
};

// Runs `io` until nothing is armed on `wheel`, or `limit` passes.
void RunUntilEmpty(asio::io_context& io, DeadlineWheel& wheel, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  while (wheel.Armed() > 0 && Clock::now() < end) {
    io.run_for(milliseconds(5));
    io.restart();
  }
}

void ExpectOnTime(const Probe& probe, Clock::time_point due) {
  ASSERT_EQ(probe.fired.size(), 1u);
  EXPECT_GE(probe.fired[0], due);
  EXPECT_LT(probe.fired[0], due + 2 * kRes)
      << "late by " << (probe.fired[0] - due) / std::chrono::microseconds(1) << " us";
}

TEST(DeadlineWheel, FiresEachDeadlineOnTimeAndNotWhenCancelledOrMoved) {
  asio::io_context io;
  DeadlineWheel& wheel = DeadlineWheel::Of(io);
  const auto start = Clock::now();
  // Offsets that fall inside a slot, on a slot's edge, and several in one slot.
  std::vector<Clock::duration> offsets = {milliseconds(1),  milliseconds(10), milliseconds(25),
                                          milliseconds(25), milliseconds(27), milliseconds(63),
                                          milliseconds(100)};
  std::vector<std::unique_ptr<Probe>> probes;
  for (auto offset : offsets) {
    probes.push_back(std::make_unique<Probe>(wheel));
    probes.back()->entry.ArmAt(start + offset);
  }
  Probe cancelled(wheel);
  cancelled.entry.ArmAt(start + milliseconds(30));
  Probe moved(wheel);
  moved.entry.ArmAt(start + milliseconds(20));
  moved.entry.ArmAt(start + milliseconds(80));  // later: the first deadline is gone
  Probe movedEarlier(wheel);
  movedEarlier.entry.ArmAt(start + milliseconds(150));
  movedEarlier.entry.ArmAt(start + milliseconds(40));
  std::optional<Probe> destroyed(wheel);
  destroyed->entry.ArmAt(start + milliseconds(35));
  // Cancelled from inside another entry's expiry, before its own slot comes.
  DeadlineWheel::Entry canceller(wheel, [&] { cancelled.entry.Cancel(); });
  canceller.ArmAt(start + milliseconds(15));

  EXPECT_EQ(wheel.Armed(), offsets.size() + 5);
  destroyed.reset();
  EXPECT_EQ(wheel.Armed(), offsets.size() + 4);
  RunUntilEmpty(io, wheel, std::chrono::seconds(2));

  for (size_t i = 0; i < offsets.size(); ++i) {
    SCOPED_TRACE(i);
    ExpectOnTime(*probes[i], start + offsets[i]);
  }
  EXPECT_TRUE(cancelled.fired.empty());
  ExpectOnTime(moved, start + milliseconds(80));
  ExpectOnTime(movedEarlier, start + milliseconds(40));
  EXPECT_FALSE(moved.entry.Armed());
}

TEST(DeadlineWheel, DeadlinesBeyondOneTurnFireOnTime) {
  asio::io_context io;
  // A small wheel, so that a turn takes 640 ms.
  auto wheel = std::make_shared<DeadlineWheel>(io.get_executor(), 64);
  const auto turn = 64 * kRes;
  // Deadlines a turn or three and a bit away lie in the slot of one just a bit away: the near one
  // fires, and the far ones stay for their own turns.
  const auto start = Clock::now();
  Probe near(*wheel);
  Probe far(*wheel);
  Probe farther(*wheel);
  near.entry.ArmAt(start + milliseconds(30));
  far.entry.ArmAt(start + turn + milliseconds(30));
  farther.entry.ArmAt(start + 3 * turn + milliseconds(35));
  io.run_for(milliseconds(200));
  io.restart();
  ExpectOnTime(near, start + milliseconds(30));
  EXPECT_TRUE(far.fired.empty());
  // Meanwhile the wheel waits for that slot's next turn rather than for each tick.
  EXPECT_GE(wheel->TimerExpiry(), start + turn);
  RunUntilEmpty(io, *wheel, 3 * turn + std::chrono::seconds(2));
  ExpectOnTime(far, start + turn + milliseconds(30));
  ExpectOnTime(farther, start + 3 * turn + milliseconds(35));
}

TEST(DeadlineWheel, ManyEntriesInOneSlotAndArmingFromAnExpiry) {
  asio::io_context io;
  DeadlineWheel& wheel = DeadlineWheel::Of(io);
  const auto due = Clock::now() + milliseconds(20);
  std::vector<std::unique_ptr<Probe>> probes;
  for (int i = 0; i < 1000; ++i) {
    probes.push_back(std::make_unique<Probe>(wheel));
    probes.back()->entry.ArmAt(due);
  }
  // An entry that arms itself again twice, and arms another entry in the past.
  int rounds = 0;
  std::vector<Clock::time_point> again;
  Probe late(wheel);
  std::optional<DeadlineWheel::Entry> repeating;
  repeating.emplace(wheel, [&] {
    again.push_back(Clock::now());
    if (++rounds < 3) repeating->ArmAfter(milliseconds(15));
    if (rounds == 1) late.entry.ArmAt(Clock::now() - milliseconds(50));
  });
  repeating->ArmAt(due);
  RunUntilEmpty(io, wheel, std::chrono::seconds(2));

  for (const auto& probe : probes) ExpectOnTime(*probe, due);
  ASSERT_EQ(again.size(), 3u);
  for (size_t i = 1; i < again.size(); ++i) {
    EXPECT_GE(again[i] - again[i - 1], milliseconds(15));
    EXPECT_LT(again[i] - again[i - 1], milliseconds(15) + 2 * kRes);
  }
  // A deadline already past fires at the next tick, not in the expiry that armed it.
  ASSERT_EQ(late.fired.size(), 1u);
  EXPECT_GT(late.fired[0], again[0]);
  EXPECT_LT(late.fired[0], again[0] + 2 * kRes);
}

TEST(DeadlineWheel, SetsItsTimerOnlyForAnEarlierDeadline) {
  asio::io_context io;
  DeadlineWheel& wheel = DeadlineWheel::Of(io);
  const auto start = Clock::now();
  Probe first(wheel);
  first.entry.ArmAt(start + std::chrono::seconds(30));
  EXPECT_EQ(wheel.TimerSets(), 1u);
  const auto setFor = wheel.TimerExpiry();
  EXPECT_GE(setFor, start + std::chrono::seconds(30));
  EXPECT_LT(setFor, start + std::chrono::seconds(30) + kRes);

  // Later deadlines, moves and cancels (the earliest one's too) leave the timer as it is.
  std::vector<std::unique_ptr<Probe>> later;
  for (int i = 1; i <= 100; ++i) {
    later.push_back(std::make_unique<Probe>(wheel));
    later.back()->entry.ArmAt(start + std::chrono::seconds(30) + i * milliseconds(7));
  }
  later.front()->entry.ArmAt(start + std::chrono::seconds(35));
  first.entry.Cancel();
  later.back()->entry.Cancel();
  EXPECT_EQ(wheel.TimerSets(), 1u);
  EXPECT_EQ(wheel.TimerExpiry(), setFor);

  // An earlier one sets it again, once.
  Probe soon(wheel);
  soon.entry.ArmAt(start + milliseconds(20));
  EXPECT_EQ(wheel.TimerSets(), 2u);
  EXPECT_LT(wheel.TimerExpiry(), start + milliseconds(20) + kRes);
  io.run_for(milliseconds(100));
  io.restart();
  ExpectOnTime(soon, start + milliseconds(20));
  // Once it has fired it waits for the next occupied slot, about 30 s on, not for each tick.
  EXPECT_EQ(wheel.TimerSets(), 3u);
  EXPECT_GE(wheel.TimerExpiry(), start + std::chrono::seconds(30));

  // Empty, the wheel sets nothing more: an idle thread is not woken each tick.
  later.clear();
  EXPECT_EQ(wheel.Armed(), 0u);
  Probe last(wheel);
  last.entry.ArmAt(Clock::now() + milliseconds(20));
  const uint64_t sets = wheel.TimerSets();
  io.run_for(milliseconds(150));
  io.restart();
  EXPECT_EQ(last.fired.size(), 1u);
  EXPECT_EQ(wheel.TimerSets(), sets);
  EXPECT_EQ(wheel.TimerExpiry(), Clock::time_point::max());
}

TEST(DeadlineWheel, StopLeavesNoWorkOnTheContext) {
  asio::io_context io;
  auto wheel = std::make_shared<DeadlineWheel>(io.get_executor());
  DeadlineWheel::Entry entry(*wheel, [] {});
  entry.ArmAfter(std::chrono::seconds(60));
  entry.Cancel();
  wheel->Stop();
  const auto start = Clock::now();
  io.run();  // returns at once: the timer's wait was cancelled
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
}

}  // namespace
