// Reshaping of the native replies that the API does not pass through as they came.
#pragma once

#include <string>

#include "api_v1/native_items.h"
#include "api_v1/params.h"
#include "platform/result.h"

namespace api_v1 {

// Decodes the span-aggregates reply body into API buckets, in reply order; "rate_per_sec"
// divides each value by the step. Returns the decoder's (or timestamp parser's) own error.
platform::Result<SpanSearchAggregatesResponse> ReshapeSpansAggregate(
    const std::string& body, const api_v1::SpanSearchAggregatesParams& params);

}  // namespace api_v1
