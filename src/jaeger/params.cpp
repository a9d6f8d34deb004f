/*
 * Turns query texts and path variables into typed parameter records and stops at the first value
 * that does not fit. Small text readers come first: parseCount takes plain digits, and the time,
 * duration and lookback readers scale such numbers to nanoseconds with a check against the 64-bit
 * limit. The request parsers at the end combine these readers, fill in defaults and then compare
 * related values, such as end with start. The current time comes in as an argument, and no state
 * is kept between calls.
 */
#include "jaeger/params.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <limits>
#include <tuple>

#include "platform/json/json.h"
#include "spans/kinds.h"
#include "spans/trace_ids.h"

namespace jaeger {

namespace {

constexpr int64_t kMaxInt = std::numeric_limits<int64_t>::max();
constexpr int64_t kNanosPerMicro = 1000;
constexpr int64_t kNanosPerMilli = 1000 * 1000;
constexpr int64_t kNanosPerSecond = 1000 * kNanosPerMilli;
constexpr int64_t kNanosPerHour = 3600 * kNanosPerSecond;
constexpr int64_t kNanosPerDay = 24 * kNanosPerHour;
// What the query UI of these tools searches without a lookback of its own.
constexpr int64_t kDefaultLookbackNanos = kNanosPerHour;
// 86400000, kept in milliseconds because the `lookback` of the dependency graph arrives in that
// unit and takes this value's place.
constexpr int64_t kDefaultDependencyLookbackMillis = kNanosPerDay / kNanosPerMilli;

// No two of these units end alike, so the first suffix that matches in ParseLookback is the only
// one. `5ms` matches `s` and leaves `5m`, which is not a count, so it fails.
constexpr std::array<platform::DurationUnit, 5> kLookbackUnits = {{
    {"s", kNanosPerSecond},
    {"m", 60 * kNanosPerSecond},
    {"h", kNanosPerHour},
    {"d", kNanosPerDay},
    {"w", 7 * kNanosPerDay},
}};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A whole number of digits only (no sign), that fits 64 bits.
std::optional<int64_t> parseCount(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // std::from_chars would accept a leading minus, so `-5` has to be turned away here.
  for (char c : text) {
    if (!isDigit(c)) return std::nullopt;
  }
  int64_t value = 0;
  // After the digit check, the failure left to catch is a number above 9223372036854775807, which
  // std::from_chars reports in `ec`.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Adds `whole` and `fraction` (its digits after the point) of `unit` nanoseconds to `total`;
// false on overflow. Fraction digits beyond a nanosecond are dropped, as Go does.
bool addAmount(std::string_view whole, std::string_view fraction, int64_t unit, int64_t& total) {
  // The sum is built in 128 bits so that a result above the 64-bit limit is seen instead of
  // wrapping. For 1.5 seconds the whole part gives 1000000000, and the fraction adds 5 *
  // 1000000000 / 10 = 500000000.
  __int128 amount = 0;
  for (char c : whole) {
    amount = amount * 10 + (c - '0');
    // Stopping here keeps `amount` within 63 bits, so the product with `unit` below fits 128 bits.
    if (amount > kMaxInt) return false;
  }
  amount *= unit;
  __int128 scale = 1;
  __int128 part = 0;
  for (char c : fraction) {
    // At most 19 fraction digits are read, after which `scale` is 10^19. That bounds `part`, so
    // that `part * unit` fits as well: for an hour it stays below 3.6 * 10^31.
    if (scale > static_cast<__int128>(kMaxInt)) break;
    part = part * 10 + (c - '0');
    scale *= 10;
  }
  // The product comes before the division, since 5 / 10 alone would be 0 in whole numbers.
  amount += part * unit / scale;
  amount += total;
  if (amount > kMaxInt) return false;
  // `total` is written only once the new sum is known to fit, so a false return leaves it as it
  // was.
  total = static_cast<int64_t>(amount);
  return true;
}

platform::Result<TimePoint> millisParam(std::string_view name, std::string_view text) {
  auto value = parseCount(text);
  // Dividing the limit instead of multiplying the value keeps the test itself from overflowing.
  // The largest time accepted is 9223372036854 milliseconds.
  if (!value || *value > kMaxInt / kNanosPerMilli) {
    return platform::Fail(
        fmt::format("{} param is not a time in milliseconds since the epoch", name));
  }
  return TimePoint{*value * kNanosPerMilli};
}

// An optional time parameter: absent or empty is none.
platform::Result<std::optional<TimePoint>> optionalMicros(const platform::http::Request& request,
                                                          std::string_view name) {
  const std::string& text = request.query(name);
  if (text.empty()) return std::nullopt;
  auto t = ParseMicros(name, text);
  if (!t) return std::unexpected(t.error());
  // Zero counts as given: `start=0` yields the epoch, not none.
  return *t;
}

platform::Result<std::optional<int64_t>> optionalDuration(const platform::http::Request& request,
                                                          std::string_view name) {
  const std::string& text = request.query(name);
  if (text.empty()) return std::nullopt;
  auto d = ParseDurationText(name, text);
  if (!d) return std::unexpected(d.error());
  return *d;
}

// The optional `start` and `end` of a lookup by id, `end` not before `start`.
platform::Result<std::pair<std::optional<TimePoint>, std::optional<TimePoint>>> lookupBounds(
    const platform::http::Request& request) {
  auto start = optionalMicros(request, "start");
  if (!start) return std::unexpected(start.error());
  auto end = optionalMicros(request, "end");
  if (!end) return std::unexpected(end.error());
  // The bounds are compared only when both are given; a missing one leaves its side open. Equal
  // bounds pass.
  if (*start && *end && (*end)->nanos < (*start)->nanos) {
    return platform::Fail("end param is before start");
  }
  return std::pair{*start, *end};
}

std::unexpected<platform::Error> notATraceId(std::string_view what) {
  return platform::Fail(
      fmt::format("{} is not a trace id of 1 to {} hex digits", what, spans::kMaxTraceIdDigits));
}

// `into` with the pair `key`, `value`: a key already there takes the new value in its place.
void putTag(std::vector<std::pair<std::string, std::string>>& into, std::string key,
            std::string value) {
  // The search keeps tags in the order their keys first appear: a=1, b=2, a=3 ends as a=3, b=2.
  for (auto& [k, v] : into) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  into.emplace_back(std::move(key), std::move(value));
}

}  // namespace

// Decodes in a single pass, so a percent sign that comes out of an escape is not decoded again:
// `a%2541` gives `a%41`.
platform::Result<std::string> DecodePathVar(std::string_view name, std::string_view raw) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    // An escape needs two more characters, so `%4` at the end of the text fails instead of being
    // read past its end. `lo` is looked up only when `hi` is valid, which makes this one bound
    // serve both reads.
    int hi = i + 2 < raw.size() ? hex(raw[i + 1]) : -1;
    int lo = hi >= 0 ? hex(raw[i + 2]) : -1;
    if (lo < 0) {
      return platform::Fail(fmt::format("{} path variable is not correctly percent-encoded", name));
    }
    // `%2F` gives 2 * 16 + 15 = 47, a slash. The step of 2 below, with the loop's own step, moves
    // past the whole escape.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

platform::Result<TimePoint> ParseMicros(std::string_view name, std::string_view text) {
  auto value = parseCount(text);
  // The limit works as in millisParam, here with 9223372036854775 microseconds as the largest time
  // accepted.
  if (!value || *value > kMaxInt / kNanosPerMicro) {
    return platform::Fail(
        fmt::format("{} param is not a time in microseconds since the epoch", name));
  }
  return TimePoint{*value * kNanosPerMicro};
}

// Reads pairs of number and unit from left to right and adds them up: `1h30m` is 3600 + 1800
// seconds, or 5400000000000 nanoseconds. Each number needs its unit, so `5` fails, and so does a
// sum that does not fit 64 bits.
platform::Result<int64_t> ParseDurationText(std::string_view name, std::string_view text) {
  auto bad = [&] {
    return platform::Fail(fmt::format("{} param is not a duration such as 1.2s or 100ms", name));
  };
  if (text.empty()) return bad();
  int64_t total = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t wholeFrom = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    std::string_view whole = text.substr(wholeFrom, i - wholeFrom);
    std::string_view fraction;
    if (i < text.size() && text[i] == '.') {
      size_t fractionFrom = ++i;
      while (i < text.size() && isDigit(text[i])) ++i;
      fraction = text.substr(fractionFrom, i - fractionFrom);
    }
    // Digits on one side of the point are enough: `.5s` and `1.s` are read, `.s` is not. This also
    // stops a text such as `h`, which has a unit without a number.
    if (whole.empty() && fraction.empty()) return bad();
    const platform::DurationUnit* unit = nullptr;
    // The longest matching unit wins. In `100ms` the rest starts with both `m` and `ms`; taking
    // `m` would leave an `s` without a number and fail the whole text.
    for (const auto& u : platform::kGoDurationUnits) {
      if (text.substr(i).starts_with(u.text) && (!unit || u.text.size() > unit->text.size())) {
        unit = &u;
      }
    }
    if (!unit) return bad();
    i += unit->text.size();
    if (!addAmount(whole, fraction, unit->nanos, total)) return bad();
  }
  return total;
}

// Reads one count and one unit, so `2d` is 2 * 86400000000000 nanoseconds. Unlike
// ParseDurationText it does not add up pairs: `1h30m` fails because `1h30` is not a count.
platform::Result<int64_t> ParseLookback(std::string_view name, std::string_view text) {
  auto bad = [&] {
    return platform::Fail(fmt::format("{} param is not a duration such as 1h or 2d", name));
  };
  if (text.empty()) return bad();
  for (const auto& unit : kLookbackUnits) {
    if (!text.ends_with(unit.text)) continue;
    auto count = parseCount(text.substr(0, text.size() - unit.text.size()));
    // Zero would give a window of no length, so it is refused along with counts whose product with
    // the unit would overflow.
    if (!count || *count == 0 || *count > kMaxInt / unit.nanos) return bad();
    return *count * unit.nanos;
  }
  return bad();
}

platform::Result<std::vector<std::pair<std::string, std::string>>> ParseTagParams(
    const std::vector<std::string>& values) {
  std::vector<std::pair<std::string, std::string>> tags;
  for (const auto& text : values) {
    size_t colon = text.find(':');
    if (colon == std::string::npos) return platform::Fail("tag param is not a key:value pair");
    // Further colons stay in the value: `time:12:30` gives the key `time` and the value `12:30`.
    // Either side may be empty, and a repeated key keeps its last value.
    putTag(tags, text.substr(0, colon), text.substr(colon + 1));
  }
  return tags;
}

platform::Result<std::vector<std::pair<std::string, std::string>>> ParseTagsObject(
    std::string_view name, std::string_view text) {
  std::vector<std::pair<std::string, std::string>> tags;
  if (text.empty()) return tags;
  auto bad = [&] {
    return platform::Fail(fmt::format("{} param is not a JSON object of text values", name));
  };
  auto value = platform::json::Parse(text);
  // Lists and bare texts are valid JSON too, so the kind has to be checked before asObject is
  // called.
  if (!value || value->kind() != platform::json::Value::Kind::Object) return bad();
  for (const auto& [key, v] : value->asObject()) {
    if (v.kind() == platform::json::Value::Kind::String) {
      tags.emplace_back(key, v.asString());
    } else if (v.kind() == platform::json::Value::Kind::Bool) {
      tags.emplace_back(key, v.asBool() ? "true" : "false");
    } else {
      // A number, null or nested value fails the whole parameter instead of being dropped, so that
      // a search does not run with fewer tags than were sent.
      return bad();
    }
  }
  return tags;
}

platform::Result<OperationsParams> ParseOperationsRequest(const platform::http::Request& request) {
  OperationsParams p;
  p.service = request.query("service");
  if (p.service.empty()) return platform::Fail("service param missing in query");
  p.kind = request.query("spanKind");
  // An empty kind stands for every kind and has to skip this test.
  if (!p.kind.empty() && !spans::KindNamed(p.kind)) {
    return platform::Fail("spanKind param is not in correct format");
  }
  return p;
}

platform::Result<TraceParams> ParseTraceRequest(const platform::http::Request& request) {
  TraceParams p;
  // Decoding comes before the id check, so that an escaped digit such as `%61` counts as the `a`
  // it stands for.
  auto id = DecodePathVar("traceID", request.pathVar("traceID"));
  if (!id) return std::unexpected(id.error());
  if (!spans::IsTraceIdText(*id)) return notATraceId("traceID path variable");
  p.traceId = std::move(*id);
  auto bounds = lookupBounds(request);
  if (!bounds) return std::unexpected(bounds.error());
  std::tie(p.start, p.end) = *bounds;
  return p;
}

// ParseTraceIdsRequest relies on this test for having at least one id, as it does not check for an
// empty list itself.
bool NamesTraceIds(const platform::http::Request& request) {
  return !request.queryAll("traceID").empty();
}

platform::Result<TraceIdsParams> ParseTraceIdsRequest(const platform::http::Request& request) {
  TraceIdsParams p;
  p.traceIds = request.queryAll("traceID");
  // The count is checked first, which bounds the loop below. One malformed id fails the whole
  // lookup, and repeated ids are kept.
  if (p.traceIds.size() > kMaxTraceIds) {
    return platform::Fail(fmt::format("traceID param names more than {} traces", kMaxTraceIds));
  }
  for (const auto& id : p.traceIds) {
    if (!spans::IsTraceIdText(id)) return notATraceId("traceID param");
  }
  auto bounds = lookupBounds(request);
  if (!bounds) return std::unexpected(bounds.error());
  std::tie(p.start, p.end) = *bounds;
  return p;
}

platform::Result<TraceSearchParams> ParseTraceSearchRequest(const platform::http::Request& request,
                                                            TimePoint now) {
  TraceSearchParams p;
  p.service = request.query("service");
  if (p.service.empty()) return platform::Fail("service param missing in query");
  p.operation = request.query("operation");
  auto tagParams = ParseTagParams(request.queryAll("tag"));
  if (!tagParams) return std::unexpected(tagParams.error());
  p.tags = std::move(*tagParams);
  auto tags = ParseTagsObject("tags", request.query("tags"));
  if (!tags) return std::unexpected(tags.error());
  // These pairs must go in after those of `tag`: with `tag=a:1` and a value of `2` for `a` in the
  // object, putTag leaves a=2. The reverse order would leave a=1.
  for (auto& [key, value] : *tags) putTag(p.tags, std::move(key), std::move(value));

  auto start = optionalMicros(request, "start");
  if (!start) return std::unexpected(start.error());
  auto end = optionalMicros(request, "end");
  if (!end) return std::unexpected(end.error());
  // The end is settled before the start, because a start taken from the lookback is counted back
  // from it.
  p.end = end->value_or(now);
  if (*start) {
    // Given bounds win over the lookback, which the query UI sends beside them ("custom").
    p.start = **start;
  } else {
    // `lookback` is read on this branch only, so a malformed one beside a given start causes no
    // error.
    int64_t lookback = kDefaultLookbackNanos;
    if (const std::string& text = request.query("lookback"); !text.empty()) {
      auto parsed = ParseLookback("lookback", text);
      if (!parsed) return std::unexpected(parsed.error());
      lookback = *parsed;
    }
    // With an end of 10:00 and no lookback the search starts at 9:00. An end close to the epoch
    // gives a negative start, which cannot overflow, since a given end is zero or more and the
    // lookback is positive and fits 64 bits.
    p.start = TimePoint{p.end.nanos - lookback};
  }
  // This can fail only for a given start, including one later than `now` when `end` is absent.
  if (p.end.nanos < p.start.nanos) return platform::Fail("end param is before start");

  auto minDuration = optionalDuration(request, "minDuration");
  if (!minDuration) return std::unexpected(minDuration.error());
  auto maxDuration = optionalDuration(request, "maxDuration");
  if (!maxDuration) return std::unexpected(maxDuration.error());
  // Each value is an optional inside a Result, hence the double dereference. Equal bounds pass and
  // ask for one exact duration.
  if (*minDuration && *maxDuration && **maxDuration < **minDuration) {
    return platform::Fail("maxDuration param is below minDuration");
  }
  p.minDurationNanos = *minDuration;
  p.maxDurationNanos = *maxDuration;

  if (const std::string& text = request.query("limit"); !text.empty()) {
    auto limit = parseCount(text);
    // A limit above the maximum is refused, not cut down: 1501 is an error.
    if (!limit || *limit > kMaxTraceLimit) {
      return platform::Fail(
          fmt::format("limit param is not a number of traces from 0 to {}", kMaxTraceLimit));
    }
    // 0 is what the query UI sends for "no preference".
    if (*limit > 0) p.limit = *limit;
  }
  return p;
}

platform::Result<DependenciesParams> ParseDependenciesRequest(
    const platform::http::Request& request, TimePoint now) {
  DependenciesParams p;
  p.end = now;
  if (const std::string& text = request.query("endTs"); !text.empty()) {
    auto end = millisParam("endTs", text);
    if (!end) return std::unexpected(end.error());
    p.end = *end;
  }
  int64_t lookbackMillis = kDefaultDependencyLookbackMillis;
  if (const std::string& text = request.query("lookback"); !text.empty()) {
    auto lookback = parseCount(text);
    // Plain milliseconds are expected here, not the `2d` form of the trace search: `3600000` is
    // one hour. The upper limit keeps the product with kNanosPerMilli below from overflowing.
    if (!lookback || *lookback == 0 || *lookback > kMaxInt / kNanosPerMilli) {
      return platform::Fail("lookback param is not a number of milliseconds above 0");
    }
    lookbackMillis = *lookback;
  }
  p.start = TimePoint{p.end.nanos - lookbackMillis * kNanosPerMilli};
  p.service = request.query("service");
  return p;
}

}  // namespace jaeger
