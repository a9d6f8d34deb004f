// The request parameters of the routes under /jaeger, read as the tools that speak this query
// API send them: times in microseconds (milliseconds for the dependency graph), durations as
// Go writes them ("1.2s", "100ms"), a lookback such as "2d", and tags as one JSON object.
// Every parser is pure and names the parameter in its error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/types.h"
#include "platform/result.h"
#include "platform/time_text.h"

namespace jaeger {

using platform::TimePoint;

// The most traces one search may ask for, and the number it gets without `limit`.
inline constexpr int64_t kMaxTraceLimit = 1500;
inline constexpr int64_t kDefaultTraceLimit = 20;

struct OperationsParams {
  std::string service;
  std::string kind;  // the span kind `spanKind` names (`server`); empty: every kind
};

struct TraceParams {
  std::string traceId{};             // percent-decoded
  std::optional<TimePoint> start{};  // absent: the beginning of Druid's time line
  std::optional<TimePoint> end{};    // absent: its end
};

struct TraceSearchParams {
  std::string service{};
  std::string operation{};  // empty: any operation
  std::vector<std::pair<std::string, std::string>> tags{};
  TimePoint start{};
  TimePoint end{};
  std::optional<int64_t> minDurationNanos{};
  std::optional<int64_t> maxDurationNanos{};
  int64_t limit = kDefaultTraceLimit;
};

struct DependenciesParams {
  TimePoint start{};
  TimePoint end{};
  std::string service{};  // empty: every edge; else those where it is the caller or the callee
};

// Percent-decoding of a path variable: "+" stays itself, a malformed escape is an error naming
// the variable.
platform::Result<std::string> DecodePathVar(std::string_view name, std::string_view raw);

// Microseconds since the epoch, a base-10 integer of zero or more that fits the nanosecond range.
platform::Result<TimePoint> ParseMicros(std::string_view name, std::string_view text);

// A Go duration text ("1h30m", "1.5s", "250us"; no sign) in nanoseconds.
platform::Result<int64_t> ParseDurationText(std::string_view name, std::string_view text);

// A lookback: a positive whole number and one of s, m, h, d, w ("1h", "2d"), in nanoseconds.
platform::Result<int64_t> ParseLookback(std::string_view name, std::string_view text);

// A JSON object of tag key to value; the values are texts (booleans are read as "true" and
// "false"). An empty text means no tags.
platform::Result<std::vector<std::pair<std::string, std::string>>> ParseTagsObject(
    std::string_view name, std::string_view text);

// `service` (required) and `spanKind` (optional).
platform::Result<OperationsParams> ParseOperationsRequest(const platform::http::Request& request);

// The `traceID` path variable and the optional `start` and `end`.
platform::Result<TraceParams> ParseTraceRequest(const platform::http::Request& request);

// A trace search; `now` is where the window ends when `end` is absent.
platform::Result<TraceSearchParams> ParseTraceSearchRequest(const platform::http::Request& request,
                                                            TimePoint now);

// `endTs` (default `now`) and `lookback` (default one day), both in milliseconds, and the
// optional `service`.
platform::Result<DependenciesParams> ParseDependenciesRequest(
    const platform::http::Request& request, TimePoint now);

}  // namespace jaeger
