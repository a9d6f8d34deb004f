/*
 * Turns requests to the native-query endpoints into the parameter records from which the Druid
 * query bodies are built. Each parser returns at the first parameter that fails, so the order of
 * the checks decides which error a request with several faults gets. The time range is read first
 * in each of them, and the rules for tags, span conditions, error and kind sit in helpers that
 * span search and span aggregates share. The records carry interval and period texts already in
 * the form the builders copy into a query.
 */
#include "api_v1/parser_native.h"

#include <fmt/format.h>

#include <algorithm>

#include "api_v1/span_params.h"
#include "api_v1/time_params.h"
#include "platform/json/json.h"
#include "platform/log/logger.h"

namespace api_v1 {

// References rather than copies: binding them does not read the tables, which another source file
// defines, so the order in which the two files' globals are initialized does not matter.
const std::vector<std::string>& allowedDimensions = kSpanAggregateDimensions;
const std::map<std::string, std::vector<std::string>>& allowedAggregations =
    kSpanAggregationOptions;

namespace {

// Each tag condition nests the Druid filter one level deeper, so the body (indented in debug
// mode, and logged whole) grows with the square of their number. A search composed by a person
// stays far below this.
constexpr size_t kMaxTagConditions = 100;

}  // namespace

bool IsListed(std::string_view item, const std::vector<std::string>& list) {
  return std::ranges::find(list, item) != list.end();
}

platform::Result<std::vector<api_v1::TagQuery>> parseTags(std::string_view name,
                                                          const platform::http::Request& request) {
  std::vector<api_v1::TagQuery> tags;
  const std::string& text = request.query(name);
  // Empty text is not valid JSON, so it has to leave before the decoder and count as no condition.
  if (text.empty()) return tags;
  auto decoded = platform::json::Decode(text, tags);
  // The decoder's detail goes to the log alone; the caller gets a fixed text that names the
  // parameter.
  if (!decoded) {
    platform::log::Error("Error in parsig tags",
                         {platform::log::F("error", decoded.error().message)});
    return platform::Fail(fmt::format("error in parsing {} ", name));
  }
  // The number of conditions is known only once the array is decoded: 100 pass, 101 fail.
  if (tags.size() > kMaxTagConditions) return platform::Fail("Too many tag conditions");
  return tags;
}

namespace {

// The span conditions both span search and span aggregates read, in their order of parsing.
struct SpanConditions {
  std::string ServiceName;
  std::string OperationName;
  std::string MinDuration;
  std::string MaxDuration;
};

// Returns a plain record, not a Result, because nothing is checked here: a missing parameter
// becomes an empty string, which the records take as no condition. The durations travel on as
// text.
SpanConditions parseSpanConditions(const platform::http::Request& request) {
  SpanConditions c;
  c.ServiceName = request.query("service");
  c.OperationName = request.query("operation");
  if (!c.OperationName.empty()) {
    // The name comes straight from the request, so it goes through Sanitize before it reaches the
    // log.
    platform::log::Debug("Operation Name: " + platform::log::Sanitize(c.OperationName));
  }
  c.MinDuration = request.query("minDuration");
  c.MaxDuration = request.query("maxDuration");
  return c;
}

// `error`, then `spanKind`, into the record's Error and Kind: the checks both span
// routes make after all their others.
template <class Params>
platform::Result<void> parseErrorAndKind(const platform::http::Request& request, Params& p) {
  auto error = parseErrorParam(request);
  if (!error) return std::unexpected(error.error());
  auto kind = parseSpanKindParam(request);
  if (!kind) return std::unexpected(kind.error());
  // Stored only after both have parsed, so a failure in either leaves the record's two members as
  // they were.
  p.Error = *error;
  p.Kind = std::move(*kind);
  return {};
}

// A present parameter must be a base-10 signed 64-bit integer; absent keeps `out`.
bool parseOptionalInt64(const platform::http::Request& request, std::string_view name,
                        int64_t& out) {
  const std::string& text = request.query(name);
  // Empty text ends the test before parseInt64 runs, so the caller's preset value survives and
  // "limit=" means the same as no limit at all.
  return text.empty() || parseInt64(text, out);
}

}  // namespace

platform::Result<api_v1::SpanSearchParams> parseSpanSearchRequest(
    const platform::http::Request& request) {
  auto range = parseTimeRange(request);
  if (!range) return std::unexpected(range.error());

  api_v1::SpanSearchParams p;
  p.Intervals = IntervalText(range->start, range->end);
  // The default page size has to be in place before "limit" is read below, since an absent
  // parameter leaves the member alone: no limit gives 100, limit=20 gives 20. Offset relies on the
  // record's own 0 in the same way.
  p.Limit = 100;
  auto conditions = parseSpanConditions(request);
  p.ServiceName = std::move(conditions.ServiceName);
  p.OperationName = std::move(conditions.OperationName);
  p.MinDuration = std::move(conditions.MinDuration);
  p.MaxDuration = std::move(conditions.MaxDuration);
  if (!parseOptionalInt64(request, "limit", p.Limit)) {
    return platform::Fail("Limit param is not in correct format");
  }
  if (!parseOptionalInt64(request, "offset", p.Offset)) {
    return platform::Fail("Offset param is not in correct format");
  }
  auto tags = parseTags("tags", request);
  if (!tags) return std::unexpected(tags.error());
  p.Tags = std::move(*tags);
  if (auto more = parseErrorAndKind(request, p); !more) return std::unexpected(more.error());
  return p;
}

platform::Result<api_v1::SpanSearchAggregatesParams> parseSearchSpanAggregatesRequest(
    const platform::http::Request& request) {
  auto range = parseTimeRange(request);
  if (!range) return std::unexpected(range.error());
  auto step = parseStep(request);
  if (!step) return std::unexpected(step.error());

  const std::string& dimension = request.query("dimension");
  if (dimension.empty()) return platform::Fail("dimension param missing in query");
  // CheckAggregationOption would refuse an unknown dimension too, but its message would blame the
  // option; this earlier test names the dimension instead.
  if (!IsListed(dimension, allowedDimensions)) {
    return platform::Fail(fmt::format("given dimension: {} is not allowed in query", dimension));
  }
  const std::string& option = request.query("aggregation_option");
  if (option.empty()) return platform::Fail("Aggregation Option missing in query params");
  // The option is judged together with its dimension: p90 passes with duration and fails with
  // calls.
  if (auto allowed = CheckAggregationOption(dimension, option); !allowed) {
    return std::unexpected(allowed.error());
  }

  api_v1::SpanSearchAggregatesParams p;
  p.Intervals = IntervalText(range->start, range->end);
  p.GranPeriod = MinutePeriod(*step);
  // Kept beside the period text because the two serve different ends: GranPeriod sets the width of
  // Druid's buckets, StepSeconds is the divisor for rate_per_sec in ReshapeSpansAggregate.
  p.StepSeconds = *step;
  p.Dimension = dimension;
  p.AggregationOption = option;
  auto conditions = parseSpanConditions(request);
  p.ServiceName = std::move(conditions.ServiceName);
  p.OperationName = std::move(conditions.OperationName);
  p.MinDuration = std::move(conditions.MinDuration);
  p.MaxDuration = std::move(conditions.MaxDuration);
  auto tags = parseTags("tags", request);
  if (!tags) return std::unexpected(tags.error());
  p.Tags = std::move(*tags);
  // Needs the range and the step together, and counts with the width MinuteBucketSeconds gives,
  // since the period sent to Druid is in whole minutes. Standing after the tags, it lets a tag
  // error be reported first.
  if (auto buckets = checkBucketCount(*range, MinuteBucketSeconds(*step)); !buckets) {
    return std::unexpected(buckets.error());
  }
  if (auto more = parseErrorAndKind(request, p); !more) return std::unexpected(more.error());
  return p;
}

platform::Result<api_v1::ApplicationPercentileParams> parseApplicationPercentileRequest(
    const platform::http::Request& request) {
  auto range = parseTimeRange(request);
  if (!range) return std::unexpected(range.error());
  const std::string& stepText = request.query("step");
  if (stepText.empty()) return platform::Fail("step param missing in query");
  const std::string& service = request.query("service");
  if (service.empty()) return platform::Fail("serviceName param missing in query");

  api_v1::ApplicationPercentileParams p;
  p.ServiceName = service;
  // Buckets start at the range's start, not at round clock times: a range from 10:07 with a
  // five-minute period has buckets at 10:07, 10:12 and so on.
  p.GranOrigin = TimeBoundText(range->start);
  p.Intervals = IntervalText(range->start, range->end);
  // The step's format is checked only after the service, so a request missing both the
  // service and a well-formed step is told about the service.
  int64_t step = 0;
  if (!parseInt64(stepText, step)) return platform::Fail("step param is not in correct format");
  // Has to follow the parsing of the step, as the bucket width is derived from it.
  if (auto buckets = checkBucketCount(*range, MinuteBucketSeconds(step)); !buckets) {
    return std::unexpected(buckets.error());
  }
  p.SetGranPeriod(step);
  return p;
}

platform::Result<api_v1::SearchTracesParams> parseSearchTracesRequest(
    const platform::http::Request& request) {
  auto range = parseOptionalTimeRange(request);
  // Two layers are opened in turn: the Result tells whether the bounds were acceptable, the
  // optional inside it whether there were any. With none, Intervals stays empty and
  // BuildSearchTracesQuery puts in kAllTime.
  if (!range) return std::unexpected(range.error());
  api_v1::SearchTracesParams p;
  p.TraceId = std::string(request.pathVar("traceId"));
  // Without a window the lookup stays what it always was: the whole time line.
  if (*range) p.Intervals = IntervalText((*range)->start, (*range)->end);
  return p;
}

}  // namespace api_v1
