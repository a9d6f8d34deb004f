// Time parameters shared by every endpoint parser: nanoseconds since the epoch in, RFC 3339
// time-bound text in the process's local zone out (platform/time_text.h writes it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/types.h"
#include "platform/result.h"
#include "platform/time_text.h"

namespace api_v1 {

using platform::HourPeriod;
using platform::IntervalText;
using platform::MinutePeriod;
using platform::TimeBoundText;
using platform::TimePoint;

// Reads a required time parameter: "%s param missing in query" when empty,
// "%s param is not in correct timestamp format" when not a base-10 signed 64-bit integer.
platform::Result<TimePoint> parseTime(std::string_view name,
                                      const platform::http::Request& request);

struct TimeRange {
  TimePoint start;
  TimePoint end;
};

// Reads `start`, then `end`, with parseTime's errors: every parser reports the first failure
// of the two before anything else.
platform::Result<TimeRange> parseTimeRange(const platform::http::Request& request);

// For routes whose range may be left out: no range when `start` and `end` are both absent,
// otherwise parseTimeRange's result, so a lone bound fails with the other's error.
platform::Result<std::optional<TimeRange>> parseOptionalTimeRange(
    const platform::http::Request& request);

// Reads a required text parameter unchanged: "%s param missing in query" when empty.
platform::Result<std::string> parseTimestamp(std::string_view name,
                                             const platform::http::Request& request);

// Reads `step` (seconds): "step param missing in query", "step param is not in correct format".
platform::Result<int64_t> parseStep(const platform::http::Request& request);

// The most buckets one series may ask of Druid: past it the broker would build, and the service
// hold and write, millions of rows for one request.
inline constexpr int64_t kMaxBuckets = 100'000;

// "Too many buckets" when (end − start) / `bucketSeconds` exceeds kMaxBuckets. `bucketSeconds` is
// the bucket length the query actually sends (whole minutes or hours of the step); one of zero
// or less is left to Druid to judge, as it always was.
platform::Result<void> checkBucketCount(const TimeRange& range, int64_t bucketSeconds);

// The bucket lengths a step gives: whole minutes, or whole hours for the usage series.
inline int64_t MinuteBucketSeconds(int64_t stepSeconds) { return stepSeconds / 60 * 60; }
inline int64_t HourBucketSeconds(int64_t stepSeconds) { return stepSeconds / 3600 * 3600; }

// Base-10 signed 64-bit integer: optional sign, digits only.
bool parseInt64(std::string_view text, int64_t& out);

}  // namespace api_v1
