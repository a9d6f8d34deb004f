// The time parameters of the TraceQL metrics routes, read as Grafana's trace data source and
// Prometheus-style callers send them: `start` and `end` as Unix seconds (10 digits or fewer, a
// fraction allowed), Unix nanoseconds (more digits) or RFC 3339; `since` and `step` as a duration
// ("30s", "1m30s") or a number of seconds. Pure functions; every error is the plain text the
// route answers with 400.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/types.h"
#include "platform/result.h"
#include "platform/time_text.h"

namespace tempo {

inline constexpr int64_t kNanosPerMilli = 1'000'000;
inline constexpr int64_t kNanosPerSecond = 1'000'000'000;
inline constexpr int64_t kNanosPerHour = 3600 * kNanosPerSecond;

// The longest range one metrics query may cover, and the most steps it may be cut into.
inline constexpr int64_t kMetricsMaxRangeNanos = 24 * kNanosPerHour;
inline constexpr int64_t kMetricsMaxIntervals = 10'000;
// How far back a query without `start` looks from its end.
inline constexpr int64_t kMetricsDefaultSinceNanos = kNanosPerHour;

// The window of one metrics query. A range query is cut into steps of `stepNanos`, aligned to
// the epoch (so the first step may begin before `start`); an instant query is one value over
// [start, end), and its step is the whole range.
struct MetricsWindow {
  platform::TimePoint start{};
  platform::TimePoint end{};
  int64_t stepNanos = 0;
};

// The steps of a range window: the start of the first (the step at or before `start`, aligned to
// the epoch as Druid's TIME_FLOOR aligns it) and how many begin before `end`.
struct MetricsSteps {
  int64_t firstNanos = 0;
  int64_t count = 0;
};
MetricsSteps StepsOf(const MetricsWindow& window);

// `start` or `end` in one of the three forms; `name` is the parameter's, for the error.
platform::Result<platform::TimePoint> ParseMetricsTime(std::string_view name,
                                                       std::string_view text);

// A duration ("1h30m", "1.5s", "250ms"; units ns, us, µs, ms, s, m, h, d, w, y; no sign) or a
// number of seconds ("30", "0.5"), in nanoseconds.
platform::Result<int64_t> ParseMetricsDuration(std::string_view name, std::string_view text);

// The step of a range without `step`: a 240th of it, rounded down to a multiple of the largest of
// 1h, 5m, 1m, 15s, 5s and 1s that it reaches, at least 1s; a range under a minute takes multiples
// of 50ms instead, at least 50ms.
int64_t DefaultStepNanos(int64_t rangeNanos);

// A duration as Go prints one ("1h0m0s", "8.64s", "50ms", "0s"): the texts of the step errors.
std::string GoDurationText(int64_t nanos);

// The query text: `q`, else `query`.
const std::string& MetricsQueryText(const platform::http::Request& request);

// `start`, `end`, `since` and (range only) `step` of one request, checked: end after start, a
// range of at most 24 hours, at most kMetricsMaxIntervals steps of at least a millisecond. `now`
// is the end when `end` is absent.
platform::Result<MetricsWindow> ParseMetricsWindow(const platform::http::Request& request,
                                                   platform::TimePoint now, bool instant);

}  // namespace tempo
