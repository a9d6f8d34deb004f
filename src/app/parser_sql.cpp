#include "app/parser_sql.h"

#include <string>
#include <string_view>
#include <utility>

#include "app/time_params.h"

namespace app {

namespace {

// Parameter names, as the front end sends them.
constexpr std::string_view kServiceParam = "service";

platform::Result<std::string> requiredServiceName(const platform::http::Request& r) {
  const std::string& service = r.query(kServiceParam);
  if (service.empty()) return platform::Fail("serviceName param missing in query");
  return service;
}

int64_t floorSeconds(TimePoint t) {
  int64_t s = t.nanos / 1'000'000'000;
  return (t.nanos % 1'000'000'000 < 0) ? s - 1 : s;
}

}  // namespace

platform::Result<model::GetServicesParams> parseGetServicesRequest(
    const platform::http::Request& r) {
  auto range = parseTimeRange(r);
  if (!range) return std::unexpected(range.error());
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
  return model::GetUsageParams{
      .StartTime = TimeBoundText(range->start),
      .EndTime = TimeBoundText(range->end),
      .ServiceName = r.query(kServiceParam),
      .Period = HourPeriod(*step),
  };
}

}  // namespace app
