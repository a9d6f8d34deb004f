/*
 * Sorts the outcome of a delivery attempt and computes the pause before the next one, without
 * keeping any state.
 */
#include "analytics/retry.h"

#include <algorithm>

namespace analytics {

Verdict Judge(bool replied, int status) {
  if (!replied) return Verdict::Retry;
  if (status >= 200 && status < 300) return Verdict::Delivered;
  if (status == 408 || status == 429 || status >= 500) return Verdict::Retry;
  return Verdict::GiveUp;
}

std::chrono::milliseconds RetryWait(int failures,
                                    std::optional<std::chrono::milliseconds> retryAfter) {
  using std::chrono::milliseconds;
  constexpr milliseconds kBase{100}, kCap{10'000}, kRetryAfterCap{30'000};
  // Clamping keeps the shift valid for any count. Eight failures give 100 ms times 128, or 12.8 s,
  // cut to 10 s.
  const int shift = std::clamp(failures - 1, 0, 16);
  milliseconds wait = std::min(kBase * (int64_t{1} << shift), kCap);
  if (retryAfter) wait = std::max(wait, std::min(*retryAfter, kRetryAfterCap));
  return wait;
}

}  // namespace analytics
