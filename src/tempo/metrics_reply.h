// The replies of the TraceQL metrics routes and their making from the rows of MetricsStatement.
// The range reply is {"series":[{"labels":[…],"samples":[{"timestampMs":"…","value":…}]}]}, the
// instant one {"series":[{"labels":[…],"value":…}]}: no key beyond these, since the data source
// decodes the instant form strictly (no exemplars, `metrics`, `status` or `message` are sent).
// Labels are OTLP key and value pairs: each `by` attribute as written with its value as a text
// (`nil` when the span has none), `p` (the quantile) and `__bucket` (the bucket's upper bound in
// seconds) as numbers; a series with no label otherwise gets `__name__`, the function's name.
// Durations are seconds, `rate` per second.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "platform/json/json.h"
#include "platform/result.h"
#include "tempo/metrics_statement.h"

namespace tempo {

struct MetricsLabel {
  std::string key;
  platform::json::Value value;  // an AnyValue: {"stringValue": …} or {"doubleValue": …}
};

struct MetricsSample {
  std::string timestampMs;  // a 64-bit number, written as a text
  double value = 0;
};

struct MetricsSeries {
  std::vector<MetricsLabel> labels;
  std::vector<MetricsSample> samples;  // range replies, ordered by time
  double value = 0;                    // instant replies
};

struct MetricsRangeSeries {
  std::vector<MetricsLabel> labels;
  std::vector<MetricsSample> samples;
};
struct MetricsInstantSeries {
  std::vector<MetricsLabel> labels;
  double value = 0;
};
struct MetricsRangeReply {
  std::vector<MetricsRangeSeries> series;
};
struct MetricsInstantReply {
  std::vector<MetricsInstantSeries> series;
};

// The series of one Druid reply to MetricsStatement(…, query, window, instant). Counts (rate,
// count_over_time, the histogram's buckets) have a sample at every step of a range, 0 where no
// span fell; the others only where there were spans. More than kMaxMetricsSeries series, or more
// than kMaxMetricsSamples samples, is a bad parameter naming the bound.
platform::Result<std::vector<MetricsSeries>> ReshapeMetrics(const std::string& body,
                                                            const MetricsQuery& query,
                                                            const MetricsWindow& window,
                                                            bool instant);

MetricsRangeReply RangeReply(std::vector<MetricsSeries> series);
MetricsInstantReply InstantReply(std::vector<MetricsSeries> series);

}  // namespace tempo

template <>
struct platform::json::Shape<tempo::MetricsLabel> {
  using T = tempo::MetricsLabel;
  static constexpr auto fields =
      std::make_tuple(Member("key", &T::key), Member("value", &T::value));
};

template <>
struct platform::json::Shape<tempo::MetricsSample> {
  using T = tempo::MetricsSample;
  static constexpr auto fields =
      std::make_tuple(Member("timestampMs", &T::timestampMs), Member("value", &T::value));
};

template <>
struct platform::json::Shape<tempo::MetricsRangeSeries> {
  using T = tempo::MetricsRangeSeries;
  static constexpr auto fields =
      std::make_tuple(Member("labels", &T::labels), Member("samples", &T::samples));
};

template <>
struct platform::json::Shape<tempo::MetricsInstantSeries> {
  using T = tempo::MetricsInstantSeries;
  static constexpr auto fields =
      std::make_tuple(Member("labels", &T::labels), Member("value", &T::value));
};

template <>
struct platform::json::Shape<tempo::MetricsRangeReply> {
  static constexpr auto fields =
      std::make_tuple(Member("series", &tempo::MetricsRangeReply::series));
};

template <>
struct platform::json::Shape<tempo::MetricsInstantReply> {
  static constexpr auto fields =
      std::make_tuple(Member("series", &tempo::MetricsInstantReply::series));
};
