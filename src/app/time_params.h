// Time parameters shared by every endpoint parser: nanoseconds since the epoch in, RFC 3339
// time-bound text in the process's local zone out (platform/time_text.h writes it).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/types.h"
#include "platform/result.h"
#include "platform/time_text.h"

namespace app {

using platform::HourPeriod;
using platform::IntervalText;
using platform::MinutePeriod;
using platform::TimeBoundText;
using platform::TimePoint;

// Reads a required time parameter: "%s param missing in query" when empty,
// "%s param is not in correct timestamp format" when not a base-10 signed 64-bit integer.
platform::Result<TimePoint> parseTime(std::string_view name, const platform::http::Request& r);

struct TimeRange {
  TimePoint start;
  TimePoint end;
};

// Reads `start`, then `end`, with parseTime's errors: every parser reports the first failure
// of the two before anything else.
platform::Result<TimeRange> parseTimeRange(const platform::http::Request& r);

// Reads a required text parameter unchanged: "%s param missing in query" when empty.
platform::Result<std::string> parseTimestamp(std::string_view name,
                                             const platform::http::Request& r);

// Reads `step` (seconds): "step param missing in query", "step param is not in correct format".
platform::Result<int64_t> parseStep(const platform::http::Request& r);

// Base-10 signed 64-bit integer: optional sign, digits only.
bool parseInt64(std::string_view text, int64_t& out);

}  // namespace app
