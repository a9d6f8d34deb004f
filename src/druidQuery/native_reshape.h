// Reshaping of the native replies that the API does not pass through as they came.
#pragma once

#include <string>

#include "druidQuery/native_items.h"
#include "model/model.h"
#include "platform/result.h"

namespace druidQuery {

// Decodes the span-aggregates reply body into API buckets, in reply order; "rate_per_sec"
// divides each value by the step. Returns the decoder's (or timestamp parser's) own error.
platform::Result<SpanSearchAggregatesResponse> ReshapeSpansAggregate(
    const std::string& body, const model::SpanSearchAggregatesParams& params);

}  // namespace druidQuery
