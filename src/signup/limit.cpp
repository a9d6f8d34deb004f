/*
 * Admits notices up to a cap per window and spaces out the reports of dropped ones.
 */
#include "signup/limit.h"

namespace signup {

NoticeLimiter::Verdict NoticeLimiter::Admit(Clock::time_point now) {
  if (perMinute == 0) return {};
  std::lock_guard lock(mu);
  if (!windowStart || now - *windowStart >= kWindow) {
    windowStart = now;
    sentInWindow = 0;
  }
  if (sentInWindow < perMinute) {
    ++sentInWindow;
    return {};
  }
  ++dropped;
  Verdict verdict{.send = false, .report = std::nullopt};
  // Timed apart from the send window; drops in between show only in a later total.
  if (!lastReport || now - *lastReport >= kWindow) {
    lastReport = now;
    verdict.report = dropped;
  }
  return verdict;
}

}  // namespace signup
