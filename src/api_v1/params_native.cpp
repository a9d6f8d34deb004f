/*
 * Holds the one table of span-aggregate dimensions and options, and the check against it that
 * parser and query builder share.
 */
#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "api_v1/params.h"
#include "platform/time_text.h"

namespace api_v1 {

const std::vector<std::string> kSpanAggregateDimensions = {"calls", "duration"};
// A new duration option also needs its own branch in BuildSearchSpansAggregateQuery, which treats
// whatever is not avg, p50 or p90 as p99.
const std::map<std::string, std::vector<std::string>> kSpanAggregationOptions = {
    {"calls", {"count", "rate_per_sec"}},
    {"duration", {"avg", "p50", "p90", "p99"}},
};

platform::Result<void> CheckAggregationOption(std::string_view dimension, std::string_view option) {
  const auto options = kSpanAggregationOptions.find(std::string(dimension));
  if (options == kSpanAggregationOptions.end() ||
      std::ranges::find(options->second, option) == options->second.end()) {
    return platform::Fail(fmt::format(
        "given aggregation option: {} is not allowed with dimension: {}", option, dimension));
  }
  return {};
}

void ApplicationPercentileParams::SetGranPeriod(int64_t step) {
  GranPeriod = platform::MinutePeriod(step);
}

}  // namespace api_v1
