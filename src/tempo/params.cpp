/*
 * Turns the texts of a request's query and path into typed values, stopping at the first text that
 * does not fit. ParseUnixSeconds is the shared step: the window parser and the trace parser both
 * call it for `start`, then `end`, so a bad start is reported first. They differ in what a missing
 * bound means: the window fills it in, the trace request leaves it absent.
 */
#include "tempo/params.h"

#include <fmt/format.h>

#include <charconv>

#include "spans/trace_ids.h"

namespace tempo {

using platform::ErrorKind;
using platform::Fail;

Format FormatOf(const platform::http::Request& request) {
  // Searched in that order, anywhere in the header: protobuf wins wherever it is named.
  return request.headers.get("Accept").find("application/protobuf") != std::string_view::npos
             ? Format::Protobuf
             : Format::Json;
}

platform::Result<std::optional<platform::TimePoint>> ParseUnixSeconds(
    const platform::http::Request& request, std::string_view name) {
  const std::string& text = request.query(name);
  if (text.empty()) return std::nullopt;
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // from_chars stops at the first non-digit, so the end check refuses `12s`. The length check
  // refuses zero-padded texts of 11 digits, the sign check `-0`. The largest value left,
  // 4294967295, still fits int64_t once multiplied into nanoseconds.
  if (ec != std::errc() || end != text.data() + text.size() || text.size() > 10 ||
      text.front() == '-' || seconds > UINT32_MAX) {
    return Fail("invalid " + std::string(name) + ": must be a whole number of unix seconds",
                ErrorKind::BadParameter);
  }
  return platform::TimePoint{seconds * 1'000'000'000};
}

platform::Result<SecondsWindow> ParseSecondsWindow(const platform::http::Request& request,
                                                   platform::TimePoint now) {
  auto start = ParseUnixSeconds(request, "start");
  if (!start) return std::unexpected(start.error());
  auto end = ParseUnixSeconds(request, "end");
  if (!end) return std::unexpected(end.error());
  SecondsWindow w;
  w.endGiven = end->has_value();
  w.end = end->value_or(now);
  // Counted back from the chosen end, not from now: `end=7200` alone gives a start of 3600.
  w.start = start->value_or(platform::TimePoint{w.end.nanos - kHourNanos});
  auto seconds = [](platform::TimePoint t) { return t.nanos / 1'000'000'000; };
  if (w.end.nanos <= w.start.nanos) {
    return platform::Fail(
        fmt::format("http parameter start must be before end. received start={} end={}",
                    seconds(w.start), seconds(w.end)),
        platform::ErrorKind::BadParameter);
  }
  // Exactly 168 hours passes: `start=0` with `end=604800` is accepted, `end=604801` is not.
  if (w.end.nanos - w.start.nanos > kMaxSearchRangeNanos) {
    return platform::Fail(
        fmt::format("range specified by start and end exceeds 168h0m0s. received start={} end={}",
                    seconds(w.start), seconds(w.end)),
        platform::ErrorKind::BadParameter);
  }
  return w;
}

platform::Result<TraceParams> ParseTraceRequest(const platform::http::Request& request) {
  TraceParams p;
  p.typedId = std::string(request.pathVar("traceID"));
  if (p.typedId.size() > spans::kMaxTraceIdDigits) {
    return Fail("trace IDs can't be larger than 128 bits", ErrorKind::BadParameter);
  }
  if (!spans::IsTraceIdText(p.typedId)) {
    return Fail("trace IDs can only contain hex characters", ErrorKind::BadParameter);
  }
  p.storedIds = spans::StoredTraceIdForms(p.typedId);
  auto start = ParseUnixSeconds(request, "start");
  if (!start) return std::unexpected(start.error());
  auto end = ParseUnixSeconds(request, "end");
  if (!end) return std::unexpected(end.error());
  // Compared only when both are given; one hint alone is accepted.
  if (*start && *end && (*end)->nanos <= (*start)->nanos) {
    return Fail("invalid start and end: end must be after start", ErrorKind::BadParameter);
  }
  p.start = *start;
  p.end = *end;
  return p;
}

}  // namespace tempo
