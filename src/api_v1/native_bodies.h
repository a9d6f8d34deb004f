// The native query bodies of trace lookup, span search, span aggregates and application
// percentiles: pure builders, tested without I/O.
#pragma once

#include <string>

#include "api_v1/params.h"
#include "druid/queries.h"
#include "platform/result.h"

namespace api_v1 {

// All spans of one trace, over its window, or over the whole time line when it has none.
druid::QueryScan BuildSearchTracesQuery(const std::string& dataSource,
                                        const api_v1::SearchTracesParams& params);

// The newest spans matching the conditions of `params`, one page.
platform::Result<druid::QueryScan> BuildSearchSpansQuery(const std::string& dataSource,
                                                         const api_v1::SpanSearchParams& params);

// A time series of counts or duration statistics of the matching spans. Errors: the filter's,
// and "given aggregation option: %s is not allowed with dimension: %s" for a pair the parser
// would have refused.
platform::Result<druid::QueryTimeseries> BuildSearchSpansAggregateQuery(
    const std::string& dataSource, const api_v1::SpanSearchAggregatesParams& params);

// The 50th and 99th duration percentiles of the calls one service served, per bucket.
druid::QueryTimeseries BuildApplicationPercentilesQuery(
    const std::string& dataSource, const api_v1::ApplicationPercentileParams& params);

}  // namespace api_v1
