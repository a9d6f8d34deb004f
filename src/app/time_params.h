// Time parameters shared by every endpoint parser: nanoseconds since the epoch in, RFC 3339
// time-bound text in the process's local zone out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http_types.h"
#include "platform/result.h"

namespace app {

// A time point: nanoseconds since the Unix epoch (negative before it).
struct TimePoint {
  int64_t nanos = 0;
};

// Reads a required time parameter: "%s param missing in query" when empty,
// "%s param is not in correct timestamp format" when not a base-10 signed 64-bit integer.
platform::Result<TimePoint> parseTime(std::string_view name, const platform::http::Request& r);

// Reads a required text parameter unchanged: "%s param missing in query" when empty.
platform::Result<std::string> parseTimestamp(std::string_view name,
                                             const platform::http::Request& r);

// Reads `step` (seconds): "step param missing in query", "step param is not in correct format".
platform::Result<int64_t> parseStep(const platform::http::Request& r);

// Base-10 signed 64-bit integer: optional sign, digits only.
bool parseInt64(std::string_view text, int64_t& out);

// RFC 3339 with up to nine fraction digits (trailing zeros dropped) in the local zone.
std::string TimeBoundText(TimePoint t);
// "<start>/<end>" of two time-bound texts.
std::string IntervalText(TimePoint start, TimePoint end);
// "PT%dM" of step / 60 and "PT%dH" of step / 3600, truncated toward zero.
std::string MinutePeriod(int64_t stepSeconds);
std::string HourPeriod(int64_t stepSeconds);

// Parses RFC 3339 text (optional fraction of up to nine digits, "Z" or a numeric offset) into
// nanoseconds since the epoch.
platform::Result<int64_t> ParseRfc3339(std::string_view text);

}  // namespace app
