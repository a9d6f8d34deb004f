// TraceQL metrics as one Druid SQL statement. A metrics query reaches here as a record that does
// not depend on the parser: the function, its quantiles, the `by` attributes and the span filter
// already built as a Druid SQL condition. The statement groups the spans of the window by step
// (TIME_FLOOR) and by the attributes, and is bounded so that a query over more series than the
// reply may carry is found from its own rows (see MetricsRowLimit).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "tempo/metrics_request.h"

namespace tempo {

// The most series one reply carries (a quantile and a histogram bucket count as series of
// their own); a query that gives more answers 400 naming the bound.
inline constexpr int64_t kMaxMetricsSeries = 1000;
// The most samples one range reply carries over all its series, so that a small step over many
// series cannot make a reply of hundreds of megabytes.
inline constexpr int64_t kMaxMetricsSamples = 1'000'000;

enum class MetricsFunction {
  Rate,               // matching spans per second of each step
  CountOverTime,      // matching spans per step
  QuantileOverTime,   // of the duration, from the QuantileDuration sketch
  HistogramOverTime,  // of the duration, from the same sketch
  AvgOverTime,        // the others of the duration, from DurationNano
  MinOverTime,
  MaxOverTime,
};

// The TraceQL name (`rate`, `quantile_over_time`), the series' `__name__` without `by`.
std::string_view MetricsFunctionName(MetricsFunction function);
// The function of a TraceQL name; nullopt for any other (`compare` among them).
std::optional<MetricsFunction> MetricsFunctionNamed(std::string_view name);

// Where a `by` attribute's value comes from.
enum class BySource {
  Service,  // ServiceName
  Name,     // Name
  Kind,     // Kind, as its TraceQL keyword
  Status,   // `error` by the one error definition, else `unset`
  Tag,      // the value of a stored tag
  ViewTag,  // a tag the view derives from a column (spans/view_tags.h), as the view shows it
};

struct ByAttribute {
  std::string label;  // the attribute as the query wrote it, the series label's key
  BySource source = BySource::Tag;
  std::string tagKey{};  // the tag's key, for BySource::Tag and BySource::ViewTag
};

struct MetricsQuery {
  MetricsFunction function = MetricsFunction::CountOverTime;
  std::vector<double> quantiles{};  // quantile_over_time only, each in [0, 1]
  std::vector<ByAttribute> by{};
  // The spans that count, as a Druid SQL condition built from the span filter (caller text in
  // it only as druid::sqlString literals); empty for every span.
  std::string condition{};
};

// The record's own limits: quantiles given exactly for quantile_over_time and each in [0, 1], at
// most kMaxMetricsSeries of them, and no `by` label twice.
platform::Result<void> CheckMetricsQuery(const MetricsQuery& query);

// The histogram's buckets: powers of two seconds from 2^kHistogramLowExponent to
// 2^kHistogramHighExponent. A bucket's label is its upper bound in seconds; the sketch splits at
// each bound, so a duration of exactly a bound counts in the bucket above it, a duration below the
// lowest bound in the lowest bucket and one at or past the highest bound in a last bucket labelled
// 2^(kHistogramHighExponent + 1).
inline constexpr int kHistogramLowExponent = -20;  // about 0.95µs
inline constexpr int kHistogramHighExponent = 16;  // about 18.2h

// How many groups of `by` values the statement asks for per step before the reply would pass
// kMaxMetricsSeries: fewer for quantiles, each of which is a series of its own.
int64_t MetricsMaxGroups(const MetricsQuery& query);
// The statement's LIMIT: one row past what a reply within both bounds can hold, so that reading
// that row tells the reshape a bound was passed.
int64_t MetricsRowLimit(const MetricsQuery& query, const MetricsWindow& window, bool instant);

// The columns of every row, in this order: `t` (the step's start, milliseconds; range only),
// `b0`… (each `by` value), `n` (the matching spans), then the function's: `v` for avg, min and max
// (nanoseconds), `q0`… for the quantiles (nanoseconds), `h` for the histogram (the
// counts of its buckets, as Druid writes that array: a text). Rows come ordered by the `by`
// values, then by time.
std::string MetricsStatement(std::string_view datasource, const MetricsQuery& query,
                             const MetricsWindow& window, bool instant);

}  // namespace tempo
