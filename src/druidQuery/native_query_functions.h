// The query functions of the endpoints on native queries: build the query, send it through the
// shared native client, reshape. A failed query is logged here and its own error text is
// returned, so the caller sees the broker's status and body.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "druidQuery/async.h"
#include "druidQuery/native_bodies.h"
#include "druidQuery/native_reshape.h"
#include "godruid/client.h"
#include "godruid/queries.h"
#include "model/model.h"
#include "platform/result.h"

namespace druidQuery {

// All spans of one trace; the trace id is used as the router gave it.
Async<godruid::ScanResults> SearchTraces(godruid::Client& client, model::SearchTracesParams params);

Async<godruid::ScanResults> SearchSpans(godruid::Client& client, model::SpanSearchParams params);

// An undecodable reply answers "Error in unmarshalling response from druid".
Async<SpanSearchAggregatesResponse> SearchSpansAggregate(godruid::Client& client,
                                                         model::SpanSearchAggregatesParams params);

// Druid's buckets, passed through unchanged.
Async<godruid::TimeseriesResults> GetApplicationPercentiles(
    godruid::Client& client, model::ApplicationPercentileParams params);

}  // namespace druidQuery
