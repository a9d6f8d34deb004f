// The query functions of the endpoints on native queries: build the query, send it through the
// shared native client, reshape. A failed query is logged here and its own error text is
// returned, so the caller sees the broker's status and body.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "api_v1/native_bodies.h"
#include "api_v1/native_reshape.h"
#include "api_v1/params.h"
#include "druid/async.h"
#include "druid/client.h"
#include "druid/queries.h"
#include "platform/result.h"

namespace api_v1 {

using druid::Async;

// All spans of one trace; the trace id is used as the router gave it.
Async<druid::ScanResults> SearchTraces(druid::Client& client, api_v1::SearchTracesParams params);

Async<druid::ScanResults> SearchSpans(druid::Client& client, api_v1::SpanSearchParams params);

// An undecodable reply answers "Error in unmarshalling response from druid".
Async<SpanSearchAggregatesResponse> SearchSpansAggregate(druid::Client& client,
                                                         api_v1::SpanSearchAggregatesParams params);

// Druid's buckets, passed through unchanged.
Async<druid::TimeseriesResults> GetApplicationPercentiles(
    druid::Client& client, api_v1::ApplicationPercentileParams params);

}  // namespace api_v1
