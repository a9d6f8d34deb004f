/*
 * Reads times, ranges and steps from query parameters, and caps how many buckets a range may ask
 * for. Failures come back as error values. The range readers go through parseTime, which like
 * parseStep leaves the digits to parseInt64, so overflow and stray characters fail alike. Negative
 * numbers are accepted, and a range whose end precedes its start passes through.
 */
#include "api_v1/time_params.h"

#include <fmt/format.h>

namespace api_v1 {

bool parseInt64(std::string_view text, int64_t& out) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Catches empty text and a lone sign, which the loop would otherwise let through as 0.
  if (i == text.size()) return false;
  // Accumulate toward the negative side so that the minimum value parses too.
  int64_t value = 0;
  constexpr int64_t kMin = INT64_MIN;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    int digit = c - '0';
    // Tests before multiplying, as signed overflow is undefined. Once value is
    // -922337203685477580, a digit 8 still fits and gives exactly the minimum, while for 9 the
    // bound is -922337203685477579 and the text fails.
    if (value < (kMin + digit) / 10) return false;
    value = value * 10 - digit;
  }
  if (!negative) {
    // 9223372036854775808 without a minus sign gets this far, but has no positive 64-bit form to
    // negate into.
    if (value == kMin) return false;
    value = -value;
  }
  out = value;
  return true;
}

platform::Result<TimePoint> parseTime(std::string_view name,
                                      const platform::http::Request& request) {
  const std::string& text = request.query(name);
  if (text.empty()) return platform::Fail(fmt::format("{} param missing in query", name));
  int64_t nanos = 0;
  if (!parseInt64(text, nanos)) {
    return platform::Fail(fmt::format("{} param is not in correct timestamp format", name));
  }
  return TimePoint{nanos};
}

platform::Result<TimeRange> parseTimeRange(const platform::http::Request& request) {
  auto start = parseTime("start", request);
  if (!start) return std::unexpected(start.error());
  auto end = parseTime("end", request);
  if (!end) return std::unexpected(end.error());
  return TimeRange{*start, *end};
}

platform::Result<std::optional<TimeRange>> parseOptionalTimeRange(
    const platform::http::Request& request) {
  if (request.query("start").empty() && request.query("end").empty()) return std::nullopt;
  auto range = parseTimeRange(request);
  if (!range) return std::unexpected(range.error());
  return *range;
}

platform::Result<std::string> parseTimestamp(std::string_view name,
                                             const platform::http::Request& request) {
  const std::string& text = request.query(name);
  if (text.empty()) return platform::Fail(fmt::format("{} param missing in query", name));
  return text;
}

platform::Result<void> checkBucketCount(const TimeRange& range, int64_t bucketSeconds) {
  // This also keeps a zero divisor from the division below: a 30-second step gives
  // MinuteBucketSeconds 30 / 60 * 60 = 0.
  if (bucketSeconds <= 0) return {};
  // In 128 bits: a span between two 64-bit nanosecond times does not fit in 64.
  const __int128 span = static_cast<__int128>(range.end.nanos) - range.start.nanos;
  const __int128 bucket = static_cast<__int128>(bucketSeconds) * 1'000'000'000;
  // The division drops a partial bucket. With 60-second buckets, 6,000,000 seconds give 100,000
  // and pass; 6,000,060 give 100,001 and fail.
  if (span / bucket > kMaxBuckets) return platform::Fail("Too many buckets");
  return {};
}

platform::Result<int64_t> parseStep(const platform::http::Request& request) {
  const std::string& text = request.query("step");
  if (text.empty()) return platform::Fail("step param missing in query");
  int64_t step = 0;
  if (!parseInt64(text, step)) return platform::Fail("step param is not in correct format");
  return step;
}

}  // namespace api_v1
