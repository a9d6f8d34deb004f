// Time texts of Druid queries and replies: RFC 3339 bounds in the process's local zone, ISO 8601
// periods, and the reading of Druid's own timestamps. Pure functions, shared by every layer.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

// A time point: nanoseconds since the Unix epoch (negative before it).
struct TimePoint {
  int64_t nanos = 0;
};

// A duration unit: its spelling and its length.
struct DurationUnit {
  std::string_view text;
  int64_t nanos;
};
// Go's duration units, then the day, week and year that TraceQL and step texts add. Where one
// spelling begins another ("ms", "m"), the longer comes first, so a prefix match finds the right
// one.
inline constexpr int64_t kNanosPerSecondUnit = 1'000'000'000;
inline constexpr std::array<DurationUnit, 11> kDurationUnits = {{
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // the micro sign
    {"\xCE\xBCs", 1'000},  // the Greek mu
    {"ms", 1'000'000},
    {"s", kNanosPerSecondUnit},
    {"m", 60 * kNanosPerSecondUnit},
    {"h", 3600 * kNanosPerSecondUnit},
    {"d", 24 * 3600 * kNanosPerSecondUnit},
    {"w", 7 * 24 * 3600 * kNanosPerSecondUnit},
    {"y", 365 * 24 * 3600 * kNanosPerSecondUnit},
}};
// Go's own: the first eight.
inline constexpr std::span<const DurationUnit> kGoDurationUnits{kDurationUnits.data(), 8};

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
