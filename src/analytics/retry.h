// When the analytics client tries a batch again, and how long it waits first.
#pragma once

#include <chrono>
#include <optional>

namespace analytics {

// Attempts per batch, the first included. A batch that still fails is dropped: usage events are
// worth less than holding up the ones queued behind them.
inline constexpr int kMaxAttempts = 4;

enum class Verdict { Delivered, Retry, GiveUp };

// `replied` is false for a transport failure (no connection, reset, time limit), which is worth
// another try, as are 408, 429 and 5xx. Any other status means the batch or the key is wrong and
// sending it again cannot help.
Verdict Judge(bool replied, int status);

// Wait before the next attempt after `failures` failed ones (1 or more): 100 ms·2^(failures-1),
// at most 10 s; a Retry-After from the server raises it, up to 30 s.
std::chrono::milliseconds RetryWait(int failures,
                                    std::optional<std::chrono::milliseconds> retryAfter);

}  // namespace analytics
