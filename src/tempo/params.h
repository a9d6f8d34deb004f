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

struct TraceParams {
  std::string typedId;                 // as the path gave it
  std::vector<std::string> storedIds;  // the stored forms it stands for (spans/trace_ids.h)
  std::optional<platform::TimePoint> start, end;  // hints, in unix seconds
};

// {traceID} and the optional `start`, `end`.
platform::Result<TraceParams> ParseTraceRequest(const platform::http::Request& request);

}  // namespace tempo
