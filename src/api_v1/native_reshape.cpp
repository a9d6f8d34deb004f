/*
 * Turns Druid's span-aggregates reply into the API's buckets, and gives up the whole reply at the
 * first timestamp that does not parse.
 */
#include "api_v1/native_reshape.h"

#include "platform/time_text.h"

namespace api_v1 {

platform::Result<SpanSearchAggregatesResponse> ReshapeSpansAggregate(
    const std::string& body, const api_v1::SpanSearchAggregatesParams& params) {
  auto buckets =
      platform::json::DecodeReply<std::vector<SpanSearchAggregatesDuratonReceivedItem>>(body);
  if (!buckets) return std::unexpected(buckets.error());

  SpanSearchAggregatesResponse result;
  for (const auto& bucket : *buckets) {
    auto nanos = platform::ParseRfc3339(bucket.Timestamp);
    if (!nanos) return std::unexpected(nanos.error());
    float value = bucket.Result.Value;
    // In 32-bit floats, like the value itself; a zero step gives a non-finite value (null).
    if (params.AggregationOption == "rate_per_sec") {
      // A count of 120 with a step of 60 becomes 2 per second.
      value = value / static_cast<float>(params.StepSeconds);
    }
    // Created with the first bucket, so a reply of [] stays absent.
    if (!result) result.emplace();
    result->push_back({*nanos, value});
  }
  return result;
}

}  // namespace api_v1
