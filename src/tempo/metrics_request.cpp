/*
 * Reads the query text and the time window of a metrics request and works out the steps the window
 * is divided into. ParseMetricsWindow settles the end first, since a missing start is counted back
 * from it, then checks the range and last picks the step, which for an instant query is the whole
 * range. Decimal numbers in times and durations go through splitDecimal and amount, which use
 * integers alone and refuse what does not fit int64 nanoseconds. StepsOf expects a window that
 * passed these checks, as it divides by the step.
 */
#include "tempo/metrics_request.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

namespace tempo {

namespace {

constexpr int64_t kMaxInt = std::numeric_limits<int64_t>::max();
constexpr int64_t kNanosPerMicro = 1000;
constexpr int64_t kNanosPerMinute = 60 * kNanosPerSecond;
constexpr int64_t kNanosPerDay = 24 * kNanosPerHour;
// Unix seconds are written with at most this many digits; a longer number is nanoseconds.
constexpr size_t kMaxSecondsDigits = 10;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allDigits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, isDigit);
}

// `whole` and `fraction` (the digits after the point) of `unit` nanoseconds; none past int64.
// Fraction digits below a nanosecond are dropped.
std::optional<int64_t> amount(std::string_view whole, std::string_view fraction, int64_t unit) {
  // The wider type holds the product of two int64 values, so the bound can be checked after
  // multiplying. For "1.5" seconds the whole part gives 1'000'000'000 and the fraction 5 *
  // 1'000'000'000 / 10, together 1'500'000'000.
  __int128 value = 0;
  for (char c : whole) {
    value = value * 10 + (c - '0');
    // Checked at each digit, so that a very long number stops here before it can overflow even the
    // wider type.
    if (value > kMaxInt) return std::nullopt;
  }
  value *= unit;
  __int128 part = 0;
  __int128 scale = 1;
  for (char c : fraction) {
    // `scale` passes int64 at 10^19, so the first 19 fraction digits count and the rest are
    // ignored.
    if (scale > kMaxInt) break;
    part = part * 10 + (c - '0');
    scale *= 10;
  }
  value += part * unit / scale;
  if (value > kMaxInt) return std::nullopt;
  return static_cast<int64_t>(value);
}

// "123" or "123.45" or ".5": the digits before and after the point.
bool splitDecimal(std::string_view text, std::string_view& whole, std::string_view& fraction) {
  size_t dot = text.find('.');
  whole = text.substr(0, dot);
  fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  if (whole.empty() && fraction.empty()) return false;
  if (!whole.empty() && !allDigits(whole)) return false;
  // A point needs digits after it: ".5" passes, "1." and "1.2.3" do not.
  if (dot != std::string_view::npos && !allDigits(fraction)) return false;
  return true;
}

// A bare number is seconds; anything else is a run of number and unit pairs that are added up, so
// "1m30s" is 60 s + 30 s = 90'000'000'000. There is no sign: "-5s" fails because no digits stand
// before its first unit. The result is thus never negative, which ParseMetricsWindow relies on for
// `since`.
std::optional<int64_t> durationOf(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view whole, fraction;
  if (splitDecimal(text, whole, fraction)) return amount(whole, fraction, kNanosPerSecond);
  if (text == "0") return 0;
  int64_t total = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t numberEnd = i;
    while (numberEnd < text.size() && (isDigit(text[numberEnd]) || text[numberEnd] == '.')) {
      ++numberEnd;
    }
    size_t unitEnd = numberEnd;
    while (unitEnd < text.size() && !isDigit(text[unitEnd]) && text[unitEnd] != '.') ++unitEnd;
    if (!splitDecimal(text.substr(i, numberEnd - i), whole, fraction)) return std::nullopt;
    std::string_view unitText = text.substr(numberEnd, unitEnd - numberEnd);
    auto unit =
        std::ranges::find(platform::kDurationUnits, unitText, &platform::DurationUnit::text);
    if (unit == platform::kDurationUnits.end()) return std::nullopt;
    auto part = amount(whole, fraction, unit->nanos);
    // Compared with the room that is left, because the sum itself could overflow.
    if (!part || *part > kMaxInt - total) return std::nullopt;
    total += *part;
    i = unitEnd;
  }
  return total;
}

// The number of digits decides the unit: "1700000000" has 10 and is seconds, "1700000000000000000"
// is nanoseconds. A time in milliseconds, with its 13 digits, is read as nanoseconds too. A number
// with a point is seconds at any length, and other text must be RFC 3339.
std::optional<int64_t> timeOf(std::string_view text) {
  if (allDigits(text)) {
    if (text.size() <= kMaxSecondsDigits) return amount(text, {}, kNanosPerSecond);
    int64_t nanos = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), nanos);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return nanos;
  }
  std::string_view whole, fraction;
  if (splitDecimal(text, whole, fraction)) return amount(whole, fraction, kNanosPerSecond);
  auto parsed = platform::ParseRfc3339(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// "1.5" of 1'500'000'000 over 1'000'000'000: the whole part, a point and the fraction without
// its trailing zeros.
std::string decimal(int64_t value, int64_t unit, int digits) {
  // `digits` must be the number of zeros in `unit`, so that the rest keeps its leading zeros:
  // 1'050'000'000 over 1'000'000'000 leaves 050000000, hence "1.05". The rest is not zero, so the
  // trimming loop stops at some other digit.
  std::string out = std::to_string(value / unit);
  if (int64_t rest = value % unit; rest != 0) {
    std::string fraction = fmt::format("{:0{}}", rest, digits);
    while (fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  return out;
}

}  // namespace

platform::Result<platform::TimePoint> ParseMetricsTime(std::string_view name,
                                                       std::string_view text) {
  auto nanos = timeOf(text);
  if (!nanos) {
    return platform::Fail(
        fmt::format("invalid {}: not Unix seconds, Unix nanoseconds or an RFC 3339 time", name));
  }
  return platform::TimePoint{*nanos};
}

platform::Result<int64_t> ParseMetricsDuration(std::string_view name, std::string_view text) {
  auto nanos = durationOf(text);
  if (!nanos) {
    return platform::Fail(fmt::format(
        "invalid {}: not a duration (such as 30s or 1m30s) or a number of seconds", name));
  }
  return *nanos;
}

// Aims at 240 steps and rounds the step down to a plain unit, so there may be more: six hours give
// a raw 90 s, rounded to 1 minute, which makes 360 steps. Under a minute the unit is 50 ms: 30 s
// give a raw 125 ms, rounded to 100 ms.
int64_t DefaultStepNanos(int64_t rangeNanos) {
  const int64_t raw = rangeNanos / 240;
  if (rangeNanos < kNanosPerMinute) {
    constexpr int64_t kFine = 50 * kNanosPerMilli;
    return std::max(kFine, raw / kFine * kFine);
  }
  constexpr std::array<int64_t, 6> kRoundings = {kNanosPerHour,       5 * kNanosPerMinute,
                                                 kNanosPerMinute,     15 * kNanosPerSecond,
                                                 5 * kNanosPerSecond, kNanosPerSecond};
  // The order from largest to smallest matters, as the first unit that fits is taken. Ranges from
  // one minute to just under four have a raw step below a second and fall through to 1 s.
  for (int64_t unit : kRoundings) {
    if (raw >= unit) return raw / unit * unit;
  }
  return kNanosPerSecond;
}

// Follows the form of Go's durations, in which the smaller units stay once a larger one is
// written: an hour is "1h0m0s", 90 s are "1m30s", 1'500'000 ns are "1.5ms".
std::string GoDurationText(int64_t nanos) {
  if (nanos == 0) return "0s";
  std::string sign = nanos < 0 ? "-" : "";
  // The magnitude of INT64_MIN does not fit: it is a little past 292 years, never a step here.
  uint64_t n = nanos < 0 ? 0 - static_cast<uint64_t>(nanos) : static_cast<uint64_t>(nanos);
  if (n > static_cast<uint64_t>(kMaxInt)) n = kMaxInt;
  const auto v = static_cast<int64_t>(n);
  if (v < kNanosPerMicro) return fmt::format("{}{}ns", sign, v);
  if (v < kNanosPerMilli) return sign + decimal(v, kNanosPerMicro, 3) + "\xC2\xB5s";
  if (v < kNanosPerSecond) return sign + decimal(v, kNanosPerMilli, 6) + "ms";
  std::string out = sign;
  if (v >= kNanosPerHour) out += fmt::format("{}h", v / kNanosPerHour);
  if (v >= kNanosPerMinute) out += fmt::format("{}m", v % kNanosPerHour / kNanosPerMinute);
  return out + decimal(v % kNanosPerMinute, kNanosPerSecond, 9) + "s";
}

// Steps start at multiples of the step since the epoch, so the first may lie before the window's
// start. With a start of 65 s, an end of 190 s and a step of 60 s, the steps begin at 60, 120 and
// 180 s. The end is exclusive: at 180 s there are just two.
MetricsSteps StepsOf(const MetricsWindow& window) {
  const int64_t step = window.stepNanos;
  int64_t first = window.start.nanos / step * step;
  if (first > window.start.nanos) first -= step;  // toward minus infinity before the epoch
  const __int128 span = static_cast<__int128>(window.end.nanos) - first;
  return MetricsSteps{first, static_cast<int64_t>((span + step - 1) / step)};
}

const std::string& MetricsQueryText(const platform::http::Request& request) {
  const std::string& q = request.query("q");
  return q.empty() ? request.query("query") : q;
}

platform::Result<MetricsWindow> ParseMetricsWindow(const platform::http::Request& request,
                                                   platform::TimePoint now, bool instant) {
  MetricsWindow w;
  w.end = now;
  if (const std::string& text = request.query("end"); !text.empty()) {
    auto end = ParseMetricsTime("end", text);
    if (!end) return std::unexpected(end.error());
    w.end = *end;
  }
  if (const std::string& text = request.query("start"); !text.empty()) {
    auto start = ParseMetricsTime("start", text);
    if (!start) return std::unexpected(start.error());
    w.start = *start;
  } else {
    int64_t since = kMetricsDefaultSinceNanos;
    if (const std::string& sinceText = request.query("since"); !sinceText.empty()) {
      auto parsed = ParseMetricsDuration("since", sinceText);
      if (!parsed) return std::unexpected(parsed.error());
      since = *parsed;
    }
    // A start that would fall below the smallest int64 is held at it, so the subtraction cannot
    // overflow.
    w.start = platform::TimePoint{w.end.nanos > std::numeric_limits<int64_t>::min() + since
                                      ? w.end.nanos - since
                                      : std::numeric_limits<int64_t>::min()};
  }
  // An empty range is refused as well: it would give an instant query a step of 0, and
  // ReshapeMetrics divides a rate by the step.
  if (w.end.nanos <= w.start.nanos) return platform::Fail("end must be greater than start");
  // The distance between two int64 times may not fit int64, so it is narrowed only after the bound
  // is checked.
  const __int128 range = static_cast<__int128>(w.end.nanos) - w.start.nanos;
  if (range > kMetricsMaxRangeNanos) {
    return platform::Fail(
        fmt::format("metrics query time range exceeds the maximum allowed duration of {}",
                    GoDurationText(kMetricsMaxRangeNanos)));
  }
  const auto rangeNanos = static_cast<int64_t>(range);
  // An instant query covers its range in one step, and a `step` parameter is not read.
  if (instant) {
    w.stepNanos = rangeNanos;
    return w;
  }
  w.stepNanos = DefaultStepNanos(rangeNanos);
  if (const std::string& text = request.query("step"); !text.empty()) {
    auto step = ParseMetricsDuration("step", text);
    if (!step) return std::unexpected(step.error());
    // Steps are counted in whole milliseconds, the resolution of the stored span starts.
    if (*step < kNanosPerMilli || *step % kNanosPerMilli != 0) {
      return platform::Fail(
          fmt::format("invalid step: {} is not a whole number of milliseconds of at least 1ms",
                      GoDurationText(*step)));
    }
    w.stepNanos = *step;
  }
  // Exactly kMetricsMaxIntervals whole steps pass, and a single nanosecond more does not. StepsOf
  // can still count one step above the bound, because its first step may begin before the start.
  if (rangeNanos / w.stepNanos > kMetricsMaxIntervals ||
      (rangeNanos / w.stepNanos == kMetricsMaxIntervals && rangeNanos % w.stepNanos != 0)) {
    const int64_t minimum = (rangeNanos + kMetricsMaxIntervals - 1) / kMetricsMaxIntervals;
    return platform::Fail(fmt::format("step of {} is too small, minimum step for given range is {}",
                                      GoDurationText(w.stepNanos), GoDurationText(minimum)));
  }
  return w;
}

}  // namespace tempo
