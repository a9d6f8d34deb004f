#include "tempo/params.h"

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
  if (ec != std::errc() || end != text.data() + text.size() || text.size() > 10 ||
      text.front() == '-' || seconds > UINT32_MAX) {
    return Fail("invalid " + std::string(name) + ": must be a whole number of unix seconds",
                ErrorKind::BadParameter);
  }
  return platform::TimePoint{seconds * 1'000'000'000};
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
  if (*start && *end && (*end)->nanos <= (*start)->nanos) {
    return Fail("invalid start and end: end must be after start", ErrorKind::BadParameter);
  }
  p.start = *start;
  p.end = *end;
  return p;
}

}  // namespace tempo
