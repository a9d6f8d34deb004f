/*
 * Turns query strings into the parameter records of the SQL-backed queries. Each parser stops at
 * the first value that fails and returns that error, so the order of the checks decides which
 * message a caller sees. The time range comes first, then the step or service where the endpoint
 * requires them; a bucket count is checked last because it needs both range and step. Nothing is
 * kept between calls.
 */
#include "app/parser_sql.h"

#include <string>
#include <string_view>
#include <utility>

#include "app/time_params.h"

namespace app {

namespace {

// Parameter names, as the front end sends them.
constexpr std::string_view kServiceParam = "service";

// Refuses only an empty value. Success returns a copy, so a caller can move it into its record
// without touching the request.
platform::Result<std::string> requiredServiceName(const platform::http::Request& r) {
  const std::string& service = r.query(kServiceParam);
  if (service.empty()) return platform::Fail("serviceName param missing in query");
  return service;
}

// Tag-value suggestions: a page a person can read by default, and a bound on what one
// request may make Druid sort and send.
constexpr int64_t kDefaultTagValues = 20;
constexpr int64_t kMaxTagValues = 1000;

// Division truncates toward zero, so a negative remainder needs one more step down: -1,500,000,000
// ns gives -1 with a remainder, hence -2. Times before the epoch thus round the same way as later
// ones.
int64_t floorSeconds(TimePoint t) {
  int64_t s = t.nanos / 1'000'000'000;
  return (t.nanos % 1'000'000'000 < 0) ? s - 1 : s;
}

}  // namespace

platform::Result<model::GetServicesParams> parseGetServicesRequest(
    const platform::http::Request& r) {
  auto range = parseTimeRange(r);
  if (!range) return std::unexpected(range.error());
  // Each bound is floored before the subtraction, so Period counts second boundaries crossed, not
  // elapsed time: 1.9 s to 3.1 s gives 3 - 1 = 2, and two bounds within one second give 0.
  return model::GetServicesParams{
      .StartTime = TimeBoundText(range->start),
      .EndTime = TimeBoundText(range->end),
      .Period = floorSeconds(range->end) - floorSeconds(range->start),
  };
}

platform::Result<model::GetServiceOverviewParams> parseGetServiceOverviewRequest(
    const platform::http::Request& r) {
  auto range = parseTimeRange(r);
  if (!range) return std::unexpected(range.error());
  auto step = parseStep(r);
  if (!step) return std::unexpected(step.error());
  auto service = requiredServiceName(r);
  if (!service) return std::unexpected(service.error());
  if (auto buckets = checkBucketCount(*range, MinuteBucketSeconds(*step)); !buckets) {
    return std::unexpected(buckets.error());
  }
  return model::GetServiceOverviewParams{
      .StartTime = TimeBoundText(range->start),
      .EndTime = TimeBoundText(range->end),
      .ServiceName = std::move(*service),
      .Period = MinutePeriod(*step),
      .StepSeconds = *step,
  };
}

platform::Result<model::GetServiceOverviewParams> parseGetServiceExternalRequest(
    const platform::http::Request& r) {
  return parseGetServiceOverviewRequest(r);
}

platform::Result<model::GetTopEndpointsParams> parseGetTopEndpointsRequest(
    const platform::http::Request& r) {
  auto range = parseTimeRange(r);
  if (!range) return std::unexpected(range.error());
  auto service = requiredServiceName(r);
  if (!service) return std::unexpected(service.error());
  return model::GetTopEndpointsParams{
      .StartTime = TimeBoundText(range->start),
      .EndTime = TimeBoundText(range->end),
      .ServiceName = std::move(*service),
  };
}

platform::Result<model::GetUsageParams> parseGetUsageRequest(const platform::http::Request& r) {
  auto range = parseTimeRange(r);
  if (!range) return std::unexpected(range.error());
  auto step = parseStep(r);
  if (!step) return std::unexpected(step.error());
  if (auto buckets = checkBucketCount(*range, HourBucketSeconds(*step)); !buckets) {
    return std::unexpected(buckets.error());
  }
  // Unlike in the overview, an empty service is no error here and goes into the record as it is.
  return model::GetUsageParams{
      .StartTime = TimeBoundText(range->start),
      .EndTime = TimeBoundText(range->end),
      .ServiceName = r.query(kServiceParam),
      .Period = HourPeriod(*step),
  };
}

platform::Result<model::GetTagValuesParams> parseGetTagValuesRequest(
    const platform::http::Request& r) {
  auto range = parseOptionalTimeRange(r);
  if (!range) return std::unexpected(range.error());
  model::GetTagValuesParams p;
  p.Key = r.query("key");
  if (p.Key.empty()) return platform::Fail("key param missing in query");
  p.Limit = kDefaultTagValues;
  const std::string& limit = r.query("limit");
  // An absent limit skips the whole test and keeps 20. Otherwise parseInt64 must run first, as the
  // range tests read the value it has just stored: 1 and 1000 pass, 0 and 1001 fail rather than
  // being clamped.
  if (!limit.empty() && (!parseInt64(limit, p.Limit) || p.Limit < 1 || p.Limit > kMaxTagValues)) {
    return platform::Fail("Limit param is not in correct format");
  }
  // The outer result holds an optional range; without one, both time fields keep the record's own
  // initial values.
  if (*range) {
    p.StartTime = TimeBoundText((*range)->start);
    p.EndTime = TimeBoundText((*range)->end);
  }
  p.ServiceName = r.query(kServiceParam);
  p.Prefix = r.query("prefix");
  return p;
}

}  // namespace app
