// The native query bodies of trace lookup, span search, span aggregates and application
// percentiles: pure builders, tested without I/O.
#pragma once

#include <string>

#include "godruid/queries.h"
#include "model/model.h"
#include "platform/result.h"

namespace druidQuery {

// All spans of one trace, over its window, or over the whole time line when it has none.
godruid::QueryScan BuildSearchTracesQuery(const std::string& dataSource,
                                          const model::SearchTracesParams& params);

// The newest spans matching the conditions of `params`, one page.
platform::Result<godruid::QueryScan> BuildSearchSpansQuery(const std::string& dataSource,
                                                           const model::SpanSearchParams& params);

// A time series of counts or duration statistics of the matching spans. Errors: the filter's,
// and "given aggregation option: %s is not allowed with dimension: %s" for a pair the parser
// would have refused.
platform::Result<godruid::QueryTimeseries> BuildSearchSpansAggregateQuery(
    const std::string& dataSource, const model::SpanSearchAggregatesParams& params);

// The 50th and 99th duration percentiles of the calls one service served, per bucket.
godruid::QueryTimeseries BuildApplicationPercentilesQuery(
    const std::string& dataSource, const model::ApplicationPercentileParams& params);

}  // namespace druidQuery
