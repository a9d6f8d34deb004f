// Time texts of Druid queries and replies: RFC 3339 bounds in the process's local zone, ISO 8601
// periods, and the reading of Druid's own timestamps. Pure functions, shared by every layer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

// A time point: nanoseconds since the Unix epoch (negative before it).
struct TimePoint {
  int64_t nanos = 0;
};

// The system clock's now.
TimePoint Now();

// RFC 3339 with up to nine fraction digits (trailing zeros dropped) in the local zone.
std::string TimeBoundText(TimePoint t);
// "<start>/<end>" of two time-bound texts.
std::string IntervalText(TimePoint start, TimePoint end);
// "PT%dM" of step / 60 and "PT%dH" of step / 3600, truncated toward zero.
std::string MinutePeriod(int64_t stepSeconds);
std::string HourPeriod(int64_t stepSeconds);

// Parses RFC 3339 text (optional fraction of up to nine digits, "Z" or a numeric offset) into
// nanoseconds since the epoch. A date that is not in the calendar (2021-02-30) and an instant
// outside the 64-bit nanosecond range (1677-09-21T00:12:43.145224192Z to
// 2262-04-11T23:47:16.854775807Z) do not parse.
Result<int64_t> ParseRfc3339(std::string_view text);

}  // namespace platform
