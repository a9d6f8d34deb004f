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

// The most trace ids one search by `traceID` may name.
inline constexpr size_t kMaxTraceIds = 100;

// A search by `traceID` (one or more): those traces, in the order named.
struct TraceIdsParams {
  std::vector<std::string> traceIds{};  // as typed, each a trace id (spans::IsTraceIdText)
  std::optional<TimePoint> start{};     // absent: the beginning of Druid's time line
  std::optional<TimePoint> end{};       // absent: its end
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

// The repeated `tag` parameters, each one "key:value" split at its first colon.
platform::Result<std::vector<std::pair<std::string, std::string>>> ParseTagParams(
    const std::vector<std::string>& values);

// A JSON object of tag key to value; the values are texts (booleans are read as "true" and
// "false"). An empty text means no tags.
platform::Result<std::vector<std::pair<std::string, std::string>>> ParseTagsObject(
    std::string_view name, std::string_view text);

// `service` (required) and `spanKind` (optional).
platform::Result<OperationsParams> ParseOperationsRequest(const platform::http::Request& request);

// The `traceID` path variable (a trace id, spans::IsTraceIdText) and the optional `start` and
// `end`.
platform::Result<TraceParams> ParseTraceRequest(const platform::http::Request& request);

// Whether a trace search names traces by `traceID`, which makes it a ParseTraceIdsRequest one.
bool NamesTraceIds(const platform::http::Request& request);

// The `traceID` parameters (1 to kMaxTraceIds trace ids) and the optional `start` and `end`;
// every other parameter of a search is left unread, as the query API does for this form.
platform::Result<TraceIdsParams> ParseTraceIdsRequest(const platform::http::Request& request);

// A trace search; `now` is where the window ends when `end` is absent. The tags are those of
// the `tag` parameters and of the `tags` object, whose value wins for a key in both.
platform::Result<TraceSearchParams> ParseTraceSearchRequest(const platform::http::Request& request,
                                                            TimePoint now);

// `endTs` (default `now`) and `lookback` (default one day), both in milliseconds, and the
// optional `service`.
platform::Result<DependenciesParams> ParseDependenciesRequest(
    const platform::http::Request& request, TimePoint now);

}  // namespace jaeger
