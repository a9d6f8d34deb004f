#include "api_v1/native_bodies.h"

#include <fmt/format.h>

#include <utility>

#include "api_v1/span_filters.h"
#include "druid/aggregations.h"
#include "druid/filters.h"
#include "druid/post_aggregations.h"
#include "spans/columns.h"
#include "spans/kinds.h"

namespace api_v1 {

namespace {

// Druid's whole time line, so that a span of any age is found.
constexpr const char* kAllTime = "-146136543-09-08T08:23:32.096Z/146140482-04-24T15:36:27.903Z";
// Druid's own default batch size, sent explicitly.
constexpr int64_t kScanBatchSize = 20480;

// The quantiles-sketch aggregation: its "k" has no member in the record, so the broker applies
// its own default.
constexpr const char* kQuantileSketchAgg =
    R"({ "type": "quantilesDoublesSketch", "fieldName": "QuantileDuration", "name": "quantile_agg", "k": 128})";

druid::PostAggregation quantileAt(std::string_view fraction) {
  return druid::PostAggRawJson(fmt::format(
      R"({{"type":"quantilesDoublesSketchToQuantile","name":"value","field":{{"type":"fieldAccess","fieldName":"quantile_agg"}},"fraction":{}}})",
      fraction));
}

}  // namespace

druid::QueryScan BuildSearchTracesQuery(const std::string& dataSource,
                                        const api_v1::SearchTracesParams& params) {
  druid::QueryScan q;
  q.DataSource = dataSource;
  q.Intervals = {params.Intervals.empty() ? std::string(kAllTime) : params.Intervals};
  q.Filter = druid::FilterSelector(spans::kTraceId, params.TraceId);
  q.Columns = {spans::kTime,       spans::kSpanId,    spans::kTraceId,      spans::kServiceName,
               spans::kName,       spans::kKind,      spans::kDurationNano, spans::kTagsKeys,
               spans::kTagsValues, spans::kReferences};
  q.BatchSize = kScanBatchSize;
  q.Order = "none";
  return q;
}

platform::Result<druid::QueryScan> BuildSearchSpansQuery(const std::string& dataSource,
                                                         const api_v1::SpanSearchParams& params) {
  auto filter = buildFilters(params);
  if (!filter) return std::unexpected(filter.error());
  druid::QueryScan q;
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

platform::Result<druid::QueryTimeseries> BuildSearchSpansAggregateQuery(
    const std::string& dataSource, const api_v1::SpanSearchAggregatesParams& params) {
  auto filter = buildFiltersForSpansAggregates(params);
  if (!filter) return std::unexpected(filter.error());

  const auto& dim = params.Dimension;
  const auto& option = params.AggregationOption;
  if (auto allowed = CheckAggregationOption(dim, option); !allowed) {
    return std::unexpected(allowed.error());
  }
  druid::QueryTimeseries q;
  if (dim == "calls") {
    // "rate_per_sec" is the count too, divided by the step when the reply is reshaped.
    q.Aggregations = {druid::AggCount("value")};
  } else if (option == "avg") {
    // Mean span duration of the bucket, answered under "value" like the other options.
    // Druid's doubleMean is a query-time aggregator of the core (no extension needed).
    druid::Aggregation mean;
    mean.Type = "doubleMean";
    mean.Name = "value";
    mean.FieldName = spans::kDurationNano;
    q.Aggregations = {std::move(mean)};
  } else {
    q.Aggregations = {druid::AggRawJson(kQuantileSketchAgg)};
    const char* fraction = option == "p50" ? "0.5" : option == "p90" ? "0.9" : "0.99";
    q.PostAggregations = {quantileAt(fraction)};
  }
  q.DataSource = dataSource;
  q.Granularity = druid::GranPeriod{.Type = "period", .Period = params.GranPeriod};
  q.Filter = std::move(*filter);
  q.Intervals = {params.Intervals};
  return q;
}

druid::QueryTimeseries BuildApplicationPercentilesQuery(
    const std::string& dataSource, const api_v1::ApplicationPercentileParams& params) {
  druid::QueryTimeseries q;
  q.DataSource = dataSource;
  q.Granularity =
      druid::GranPeriod{.Type = "period", .Period = params.GranPeriod, .Origin = params.GranOrigin};
  // The server spans: those in which the service serves a call.
  q.Filter = druid::FilterAnd(
      {druid::FilterSelector(spans::kKind, std::string(spans::StoredKind(spans::SpanKind::Server))),
       druid::FilterSelector(spans::kServiceName, params.ServiceName)});
  q.Aggregations = {druid::AggRawJson(kQuantileSketchAgg)};
  q.PostAggregations = {druid::PostAggRawJson(
      R"({"type":"quantilesDoublesSketchToQuantiles","name":"final_quantile","field":{"type":"fieldAccess","fieldName":"quantile_agg"},"fractions":[0.5,0.99]})")};
  q.Intervals = {params.Intervals};
  return q;
}

}  // namespace api_v1
