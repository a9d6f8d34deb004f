#include "druidQuery/native_bodies.h"

#include <fmt/format.h>

#include <utility>

#include "druidQuery/span_filters.h"
#include "godruid/aggregations.h"
#include "godruid/filters.h"
#include "godruid/post_aggregations.h"
#include "spans/columns.h"
#include "spans/kinds.h"

namespace druidQuery {

namespace {

// Druid's whole time line, so that a span of any age is found.
constexpr const char* kAllTime = "-146136543-09-08T08:23:32.096Z/146140482-04-24T15:36:27.903Z";
// Druid's own default batch size, sent explicitly.
constexpr int64_t kScanBatchSize = 20480;

// The quantiles-sketch aggregation: its "k" has no member in the record, so the broker applies
// its own default.
constexpr const char* kQuantileSketchAgg =
    R"({ "type": "quantilesDoublesSketch", "fieldName": "QuantileDuration", "name": "quantile_agg", "k": 128})";

godruid::PostAggregation quantileAt(std::string_view fraction) {
  return godruid::PostAggRawJson(fmt::format(
      R"({{"type":"quantilesDoublesSketchToQuantile","name":"value","field":{{"type":"fieldAccess","fieldName":"quantile_agg"}},"fraction":{}}})",
      fraction));
}

}  // namespace

godruid::QueryScan BuildSearchTracesQuery(const std::string& dataSource,
                                          const model::SearchTracesParams& params) {
  godruid::QueryScan q;
  q.DataSource = dataSource;
  q.Intervals = {params.Intervals.empty() ? std::string(kAllTime) : params.Intervals};
  q.Filter = godruid::FilterSelector(spans::kTraceId, params.TraceId);
  q.Columns = {spans::kTime,       spans::kSpanId,    spans::kTraceId,      spans::kServiceName,
               spans::kName,       spans::kKind,      spans::kDurationNano, spans::kTagsKeys,
               spans::kTagsValues, spans::kReferences};
  q.BatchSize = kScanBatchSize;
  q.Order = "none";
  return q;
}

platform::Result<godruid::QueryScan> BuildSearchSpansQuery(const std::string& dataSource,
                                                           const model::SpanSearchParams& params) {
  auto filter = buildFilters(params);
  if (!filter) return std::unexpected(filter.error());
  godruid::QueryScan q;
  q.DataSource = dataSource;
  q.Intervals = {params.Intervals};
  q.Filter = std::move(*filter);
  q.Columns = {spans::kTime,         spans::kSpanId,   spans::kTraceId,
               spans::kServiceName,  spans::kName,     spans::kKind,
               spans::kDurationNano, spans::kTagsKeys, spans::kTagsValues};
  q.Limit = params.Limit;
  q.Offset = params.Offset;
  q.BatchSize = kScanBatchSize;
  q.Order = "descending";
  return q;
}

platform::Result<godruid::QueryTimeseries> BuildSearchSpansAggregateQuery(
    const std::string& dataSource, const model::SpanSearchAggregatesParams& params) {
  auto filter = buildFiltersForSpansAggregates(params);
  if (!filter) return std::unexpected(filter.error());

  const auto& dim = params.Dimension;
  const auto& option = params.AggregationOption;
  if (auto allowed = model::CheckAggregationOption(dim, option); !allowed) {
    return std::unexpected(allowed.error());
  }
  godruid::QueryTimeseries q;
  if (dim == "calls") {
    // "rate_per_sec" is the count too, divided by the step when the reply is reshaped.
    q.Aggregations = {godruid::AggCount("value")};
  } else if (option == "avg") {
    // Mean span duration of the bucket, answered under "value" like the other options.
    // Druid's doubleMean is a query-time aggregator of the core (no extension needed).
    godruid::Aggregation mean;
    mean.Type = "doubleMean";
    mean.Name = "value";
    mean.FieldName = spans::kDurationNano;
    q.Aggregations = {std::move(mean)};
  } else {
    q.Aggregations = {godruid::AggRawJson(kQuantileSketchAgg)};
    const char* fraction = option == "p50" ? "0.5" : option == "p90" ? "0.9" : "0.99";
    q.PostAggregations = {quantileAt(fraction)};
  }
  q.DataSource = dataSource;
  q.Granularity = godruid::GranPeriod{.Type = "period", .Period = params.GranPeriod};
  q.Filter = std::move(*filter);
  q.Intervals = {params.Intervals};
  return q;
}

godruid::QueryTimeseries BuildApplicationPercentilesQuery(
    const std::string& dataSource, const model::ApplicationPercentileParams& params) {
  godruid::QueryTimeseries q;
  q.DataSource = dataSource;
  q.Granularity = godruid::GranPeriod{
      .Type = "period", .Period = params.GranPeriod, .Origin = params.GranOrigin};
  // The server spans: those in which the service serves a call.
  q.Filter = godruid::FilterAnd(
      {godruid::FilterSelector(spans::kKind,
                               std::string(spans::StoredKind(spans::SpanKind::Server))),
       godruid::FilterSelector(spans::kServiceName, params.ServiceName)});
  q.Aggregations = {godruid::AggRawJson(kQuantileSketchAgg)};
  q.PostAggregations = {godruid::PostAggRawJson(
      R"({"type":"quantilesDoublesSketchToQuantiles","name":"final_quantile","field":{"type":"fieldAccess","fieldName":"quantile_agg"},"fractions":[0.5,0.99]})")};
  q.Intervals = {params.Intervals};
  return q;
}

}  // namespace druidQuery
