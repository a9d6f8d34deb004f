/*
 * Turns the query string of a request into the parameter record that a statement is later built
 * from. The parsers run their checks one after another and return at the first failure, so the
 * order of the checks decides which error a request with several mistakes gets. The time range
 * comes first in all of them. Range and step reading is left to shared helpers, and the bounds
 * enter the records as text. Nothing is kept between calls.
 */
#include "api_v1/parser_sql.h"

#include <string>
#include <string_view>
#include <utility>

#include "api_v1/time_params.h"

namespace api_v1 {

namespace {

// Parameter names, as the front end sends them.
constexpr std::string_view kServiceParam = "service";

platform::Result<std::string> requiredServiceName(const platform::http::Request& request) {
  const std::string& service = request.query(kServiceParam);
  if (service.empty()) return platform::Fail("serviceName param missing in query");
  return service;
}

// Tag-value suggestions: a page a person can read by default, and a bound on what one
// request may make Druid sort and send.
constexpr int64_t kDefaultTagValues = 20;
constexpr int64_t kMaxTagValues = 1000;

// Rounds down also before the epoch, where integer division alone would round towards zero:
// -1,500,000,000 ns divides to -1 with a negative remainder, so the result is -2.
int64_t floorSeconds(TimePoint t) {
  int64_t s = t.nanos / 1'000'000'000;
  return (t.nanos % 1'000'000'000 < 0) ? s - 1 : s;
}

}  // namespace

// Period is the difference of the two floored bounds, not the floored difference: a range from
// 10.9 s to 12.1 s gives 12 - 10 = 2, although only 1.2 s lie between them.
platform::Result<api_v1::GetServicesParams> parseGetServicesRequest(
    const platform::http::Request& request) {
  auto range = parseTimeRange(request);
  if (!range) return std::unexpected(range.error());
  return api_v1::GetServicesParams{
      .StartTime = TimeBoundText(range->start),
      .EndTime = TimeBoundText(range->end),
      .Period = floorSeconds(range->end) - floorSeconds(range->start),
  };
}

platform::Result<api_v1::GetServiceOverviewParams> parseGetServiceOverviewRequest(
    const platform::http::Request& request) {
  auto range = parseTimeRange(request);
  if (!range) return std::unexpected(range.error());
  auto step = parseStep(request);
  if (!step) return std::unexpected(step.error());
  auto service = requiredServiceName(request);
  if (!service) return std::unexpected(service.error());
  // Runs last because it needs both the range and the step; a missing service is therefore
  // reported before a bucket count that is refused. The width passed is the one derived for minute
  // buckets, to match the MinutePeriod used below.
  if (auto buckets = checkBucketCount(*range, MinuteBucketSeconds(*step)); !buckets) {
    return std::unexpected(buckets.error());
  }
  return api_v1::GetServiceOverviewParams{
      .StartTime = TimeBoundText(range->start),
      .EndTime = TimeBoundText(range->end),
      .ServiceName = std::move(*service),
      .Period = MinutePeriod(*step),
      .StepSeconds = *step,
  };
}

platform::Result<api_v1::GetServiceOverviewParams> parseGetServiceExternalRequest(
    const platform::http::Request& request) {
  return parseGetServiceOverviewRequest(request);
}

platform::Result<api_v1::GetTopEndpointsParams> parseGetTopEndpointsRequest(
    const platform::http::Request& request) {
  auto range = parseTimeRange(request);
  if (!range) return std::unexpected(range.error());
  auto service = requiredServiceName(request);
  if (!service) return std::unexpected(service.error());
  return api_v1::GetTopEndpointsParams{
      .StartTime = TimeBoundText(range->start),
      .EndTime = TimeBoundText(range->end),
      .ServiceName = std::move(*service),
  };
}

// The service is optional here: an absent one is passed on as empty text instead of failing.
// Buckets are checked and named by the hour, unlike the overview's minutes.
platform::Result<api_v1::GetUsageParams> parseGetUsageRequest(
    const platform::http::Request& request) {
  auto range = parseTimeRange(request);
  if (!range) return std::unexpected(range.error());
  auto step = parseStep(request);
  if (!step) return std::unexpected(step.error());
  if (auto buckets = checkBucketCount(*range, HourBucketSeconds(*step)); !buckets) {
    return std::unexpected(buckets.error());
  }
  return api_v1::GetUsageParams{
      .StartTime = TimeBoundText(range->start),
      .EndTime = TimeBoundText(range->end),
      .ServiceName = request.query(kServiceParam),
      .Period = HourPeriod(*step),
  };
}

platform::Result<api_v1::GetTagValuesParams> parseGetTagValuesRequest(
    const platform::http::Request& request) {
  auto range = parseOptionalTimeRange(request);
  if (!range) return std::unexpected(range.error());
  api_v1::GetTagValuesParams p;
  p.Key = request.query("key");
  if (p.Key.empty()) return platform::Fail("key param missing in query");
  p.Limit = kDefaultTagValues;
  const std::string& limit = request.query("limit");
  // An empty limit keeps the default of 20. Otherwise parseInt64 must come first, since it fills
  // p.Limit for the range tests after it: 1 and 1000 pass, 0 and 1001 are refused.
  if (!limit.empty() && (!parseInt64(limit, p.Limit) || p.Limit < 1 || p.Limit > kMaxTagValues)) {
    return platform::Fail("Limit param is not in correct format");
  }
  // The result wraps an optional, so the check above caught a failed parse and this one asks
  // whether a range was given. Without one, both time texts stay as the record initialises them.
  if (*range) {
    p.StartTime = TimeBoundText((*range)->start);
    p.EndTime = TimeBoundText((*range)->end);
  }
  p.ServiceName = request.query(kServiceParam);
  p.Prefix = request.query("prefix");
  return p;
}

}  // namespace api_v1
