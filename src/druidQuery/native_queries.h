// The native queries of trace lookup, span search, span aggregates and application percentiles,
// split so that building the query and reshaping its reply are pure and tested without I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "godruid/queries.h"
#include "model/model.h"
#include "platform/json.h"
#include "platform/result.h"

namespace druidQuery {

// ---- Records of the span-aggregates reply ------------------------------------------------------

// The values of one bucket as Druid sends them.
struct DurationItem {
  float Value = 0;          // "NaN" for a bucket whose sketch is empty
  int64_t QuantileAgg = 0;  // the sketch aggregator's own output; read, not used
};

struct SpanSearchAggregatesDuratonReceivedItem {
  std::string Timestamp;
  DurationItem Result;
};

// One bucket of the API reply.
struct SpanSearchAggregatesResponseItem {
  int64_t Timestamp = 0;  // nanoseconds since the epoch
  float Value = 0;
};

// An absent list (written as null) when Druid sent no bucket.
using SpanSearchAggregatesResponse = std::optional<std::vector<SpanSearchAggregatesResponseItem>>;

// ---- Builders ------------------------------------------------------------------------------

// All spans of one trace, over the whole time line.
godruid::QueryScan BuildSearchTracesQuery(const std::string& dataSource, const std::string& traceId);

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

// ---- Reshaping -----------------------------------------------------------------------------

// Decodes the span-aggregates reply body into API buckets, in reply order; "rate_per_sec"
// divides each value by the step. Returns the decoder's (or timestamp parser's) own error.
platform::Result<SpanSearchAggregatesResponse> ReshapeSpansAggregate(
    std::string_view body, const model::SpanSearchAggregatesParams& params);

}  // namespace druidQuery

template <>
struct platform::json::Shape<druidQuery::DurationItem> {
  using T = druidQuery::DurationItem;
  static constexpr auto fields =
      std::make_tuple(Member("value", &T::Value), Member("quantile_agg", &T::QuantileAgg));
};

template <>
struct platform::json::Shape<druidQuery::SpanSearchAggregatesDuratonReceivedItem> {
  using T = druidQuery::SpanSearchAggregatesDuratonReceivedItem;
  static constexpr auto fields =
      std::make_tuple(Member("timestamp", &T::Timestamp), Member("result", &T::Result));
};

template <>
struct platform::json::Shape<druidQuery::SpanSearchAggregatesResponseItem> {
  using T = druidQuery::SpanSearchAggregatesResponseItem;
  static constexpr auto fields =
      std::make_tuple(Member("timestamp", &T::Timestamp), Member("value", &T::Value));
};
