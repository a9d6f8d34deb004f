// The cap on sign-up notices to the team's chat. Anyone can call the sign-up route; a script that
// signs up in a loop would otherwise flood the chat, and the Bot API's own throttling would then
// lose the genuine notices among the junk. Beyond the cap a notice is dropped (the sign-up still
// succeeds and still reaches analytics) and one log line per minute at most says so.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace signup {

// At most `perMinute` admissions in a fixed one-minute window that opens with the first
// admission after the previous one closed; 0 admits everything. Safe for use from any thread:
// the handlers of every event-loop thread share one.
class NoticeLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kWindow{1};

  explicit NoticeLimiter(int64_t perMinute) : perMinute(perMinute) {}

  struct Verdict {
    bool send = true;
    // Set on a drop when no report was made in the last minute: every notice dropped so far,
    // this one included. The caller logs it.
    std::optional<int64_t> report;
  };

  // The time is passed in, so that tests need no clock of their own.
  Verdict Admit(Clock::time_point now);

  int64_t PerMinute() const { return perMinute; }

 private:
  const int64_t perMinute;
  std::mutex mu;
  std::optional<Clock::time_point> windowStart;
  int64_t sentInWindow = 0;
  int64_t dropped = 0;
  std::optional<Clock::time_point> lastReport;
};

}  // namespace signup
