// The parameter records of the routes under /tempo and their parsers: request in, record or the
// first error (a BadParameter, answered 400 with its message as plain text) out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/types.h"
#include "platform/result.h"
#include "platform/time_text.h"

namespace tempo {

inline constexpr int64_t kHourNanos = 3'600'000'000'000;

// The reply forms of the trace routes.
enum class Format { Json, Protobuf };

// `Accept` searched for the protobuf media type first, then JSON's, as that API does: protobuf
// when it is named anywhere, else JSON.
Format FormatOf(const platform::http::Request& request);

// A time parameter in unix seconds: a whole number, at most 10 digits (what fits a 32-bit
// unsigned count of seconds); absent or empty gives none.
platform::Result<std::optional<platform::TimePoint>> ParseUnixSeconds(
    const platform::http::Request& request, std::string_view name);

// The window of a search or tag route: `start`/`end` in unix seconds, a missing end now and a
// missing start the hour before the end; the end after the start and at most 168 hours from it,
// else that API's two phrasings (the second Grafana turns into its "time range too long" hint).
inline constexpr int64_t kMaxSearchRangeNanos = 168 * kHourNanos;
struct SecondsWindow {
  platform::TimePoint start, end;
  bool endGiven = false;
};
platform::Result<SecondsWindow> ParseSecondsWindow(const platform::http::Request& request,
                                                   platform::TimePoint now);

struct TraceParams {
  std::string typedId;                 // as the path gave it
  std::vector<std::string> storedIds;  // the stored forms it stands for (spans/trace_ids.h)
  std::optional<platform::TimePoint> start, end;  // hints, in unix seconds
};

// {traceID} and the optional `start`, `end`.
platform::Result<TraceParams> ParseTraceRequest(const platform::http::Request& request);

}  // namespace tempo
