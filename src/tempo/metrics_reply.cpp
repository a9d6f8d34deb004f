/*
 * Turns the rows Druid returns for a metrics statement into labelled series and wraps them for the
 * range or the instant form. ReshapeMetrics works in two passes: the first files each row's values
 * under a group and a quantile or bucket in ordered maps, the second fills the gaps of counts,
 * checks the sample bound and writes the samples out in time order. RangeReply and InstantReply
 * then move the finished series into their reply types. The first pass reads cells by position, so
 * the statement's column order and the offsets here must change together.
 */
#include "tempo/metrics_reply.h"

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <optional>
#include <utility>

#include "spans/kinds.h"

namespace tempo {

namespace {

using platform::json::Object;
using platform::json::Value;
using Kind = Value::Kind;
using Rows = std::vector<std::vector<Value>>;

constexpr double kNanosInASecond = 1e9;  // divided by, which keeps 1500000 ns 0.0015 s

std::unexpected<platform::Error> tooManySeries() {
  return platform::Fail(fmt::format(
      "the metrics query gives more than {} series, the most one reply holds: narrow its filter "
      "or its by() attributes",
      kMaxMetricsSeries));
}

std::unexpected<platform::Error> tooManySamples() {
  return platform::Fail(fmt::format(
      "the metrics query gives more than {} samples, the most one reply holds: take a larger "
      "step, a shorter range or fewer series",
      kMaxMetricsSamples));
}

Value anyText(std::string text) { return Value(Object{{"stringValue", Value(std::move(text))}}); }
Value anyDouble(double d) { return Value(Object{{"doubleValue", Value(d)}}); }

// A missing cell, a null, a text and a value that is not finite all come back as no number, so
// callers treat them alike as no data.
std::optional<double> number(const Value* v) {
  if (!v || v->kind() != Kind::Number) return std::nullopt;
  double d = v->asNumber().value;
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// The text of a `by` value as a label shows it.
std::string labelText(const ByAttribute& by, const Value* cell) {
  if (!cell || cell->kind() != Kind::String) return "nil";
  if (by.source == BySource::Kind) {
    // A stored text that KindStored does not know becomes `unspecified`, while a cell without a
    // text has already become `nil`.
    auto kind = spans::KindStored(cell->asString());
    return kind ? std::string(spans::KindName(*kind)) : "unspecified";
  }
  return cell->asString();
}

// The histogram's bucket counts: Druid writes the array as a text. A sketch's counts are whole
// weights, which the sum of fractions Druid computes them from may leave a hair off.
std::vector<int64_t> bucketCounts(const Value* cell) {
  // A cell that does not read gives an empty list, so its row adds no bucket. An element that does
  // not read becomes 0 and is not skipped, because the index is the bucket's number. Rounding
  // turns 2.9999999996 into 3.
  std::vector<int64_t> counts;
  if (!cell || cell->kind() != Kind::String) return counts;
  auto parsed = platform::json::Parse(cell->asString());
  if (!parsed || parsed->kind() != Kind::Array) return counts;
  for (const auto& item : parsed->asArray()) {
    auto d = number(&item);
    counts.push_back(d ? std::llround(*d) : 0);
  }
  return counts;
}

// Bounds are powers of two, each twice the one before: bucket 3 ends at eight times the bound of
// bucket 0.
double bucketBound(size_t bucket) {
  return std::ldexp(1.0, kHistogramLowExponent + static_cast<int>(bucket));
}

// A series while the rows are still being read. The map orders its samples by time, whatever order
// the rows come in.
struct Building {
  std::vector<MetricsLabel> labels;
  std::map<int64_t, double> samples;  // by step start in milliseconds
  bool counts = false;                // a count: every step gets a sample
};

}  // namespace

platform::Result<std::vector<MetricsSeries>> ReshapeMetrics(const std::string& body,
                                                            const MetricsQuery& query,
                                                            const MetricsWindow& window,
                                                            bool instant) {
  auto decoded = platform::json::DecodeReply<Rows>(body);
  // A reply that does not read is Druid's failure, never the caller's.
  if (!decoded) return platform::Fail(decoded.error().message, platform::ErrorKind::Upstream);
  Rows& rows = *decoded;
  // It has to go before the row count is compared with MetricsRowLimit below, where it would count
  // as a row of data.
  if (!rows.empty()) rows.erase(rows.begin());  // the header row

  // A range row starts with the time of its step, an instant row does not. With two `by`
  // attributes a range row holds them in cells 1 and 2, the span count in 3 and the function's
  // values from 4 on; in an instant row each sits one cell earlier.
  const size_t byAt = instant ? 0 : 1;
  const size_t nAt = byAt + query.by.size();
  const size_t valueAt = nAt + 1;
  // ParseMetricsWindow makes the step of an instant query its whole range, so the rate is then the
  // average over the range: 600 spans in 300 s give 2.
  const double stepSeconds = static_cast<double>(window.stepNanos) / kNanosInASecond;
  const MetricsFunction fn = query.function;
  const bool isCount = fn == MetricsFunction::Rate || fn == MetricsFunction::CountOverTime;

  // Series by (the group's place among the groups, the quantile or bucket within it).
  std::map<std::vector<std::string>, int64_t> groups;
  // The key's order is the reply's order: groups as they first appeared, and within each the
  // quantiles as the query lists them or the buckets from the lowest up.
  std::map<std::pair<int64_t, int64_t>, Building> series;
  auto seriesOf = [&](int64_t group, int64_t sub,
                      const std::vector<std::string>& values) -> Building& {
    // The labels are made once, when the first value of a series arrives. A quantile or bucket
    // that never gets a value therefore has no series.
    auto [it, added] = series.try_emplace({group, sub});
    if (!added) return it->second;
    Building& b = it->second;
    for (size_t i = 0; i < query.by.size(); ++i) {
      b.labels.push_back(MetricsLabel{query.by[i].label, anyText(values[i])});
    }
    if (fn == MetricsFunction::QuantileOverTime) {
      b.labels.push_back(MetricsLabel{"p", anyDouble(query.quantiles[sub])});
    } else if (fn == MetricsFunction::HistogramOverTime) {
      b.labels.push_back(MetricsLabel{"__bucket", anyDouble(bucketBound(sub))});
    }
    if (b.labels.empty()) {
      b.labels.push_back(MetricsLabel{"__name__", anyText(std::string(MetricsFunctionName(fn)))});
    }
    b.counts = isCount || fn == MetricsFunction::HistogramOverTime;
    return b;
  };

  for (const auto& row : rows) {
    auto cell = [&](size_t i) { return i < row.size() ? &row[i] : nullptr; };
    auto n = number(cell(nAt));
    if (!n || *n <= 0) continue;  // an aggregate over no span at all
    std::vector<std::string> values;
    for (size_t i = 0; i < query.by.size(); ++i) {
      values.push_back(labelText(query.by[i], cell(byAt + i)));
    }
    // The place offered is the map's size before the insertion, so new groups are numbered 0, 1, 2
    // and so on, and a known group keeps its number.
    auto [group, added] = groups.try_emplace(values, static_cast<int64_t>(groups.size()));
    if (static_cast<int64_t>(groups.size()) > MetricsMaxGroups(query)) return tooManySeries();
    const int64_t g = group->second;
    // An instant row files its value under time 0, the single sample the second pass picks up.
    int64_t t = 0;
    if (!instant) {
      auto millis = number(cell(0));
      if (!millis) continue;
      t = static_cast<int64_t>(*millis);
    }
    switch (fn) {
      case MetricsFunction::Rate:
        seriesOf(g, 0, values).samples[t] = *n / stepSeconds;
        break;
      case MetricsFunction::CountOverTime:
        seriesOf(g, 0, values).samples[t] = *n;
        break;
      case MetricsFunction::AvgOverTime:
      case MetricsFunction::MinOverTime:
      case MetricsFunction::MaxOverTime:
        if (auto v = number(cell(valueAt))) {
          seriesOf(g, 0, values).samples[t] = *v / kNanosInASecond;
        }
        break;
      case MetricsFunction::QuantileOverTime:
        for (size_t q = 0; q < query.quantiles.size(); ++q) {
          if (auto v = number(cell(valueAt + q))) {
            seriesOf(g, static_cast<int64_t>(q), values).samples[t] = *v / kNanosInASecond;
          }
        }
        break;
      case MetricsFunction::HistogramOverTime: {
        auto counts = bucketCounts(cell(valueAt));
        for (size_t b = 0; b < counts.size(); ++b) {
          if (counts[b] > 0) {
            seriesOf(g, static_cast<int64_t>(b), values).samples[t] =
                static_cast<double>(counts[b]);
          }
        }
        break;
      }
    }
    if (static_cast<int64_t>(series.size()) > kMaxMetricsSeries) return tooManySeries();
  }
  // A reply as long as the statement's limit was cut by Druid: its groups or its steps passed
  // a bound, even when the rows read so far do not show which.
  if (static_cast<int64_t>(rows.size()) >= MetricsRowLimit(query, window, instant)) {
    // With fewer groups than the bound, it was the number of steps that filled the reply, so the
    // message asks for a larger step or a shorter range.
    return static_cast<int64_t>(groups.size()) >= MetricsMaxGroups(query) ? tooManySeries()
                                                                          : tooManySamples();
  }

  const MetricsSteps steps = instant ? MetricsSteps{} : StepsOf(window);
  // ParseMetricsWindow gives range queries steps of whole milliseconds, so neither division drops
  // a remainder.
  const int64_t stepMillis = window.stepNanos / kNanosPerMilli;
  const int64_t firstMillis = steps.firstNanos / kNanosPerMilli;
  std::vector<MetricsSeries> out;
  int64_t samples = 0;
  for (auto& [place, b] : series) {
    MetricsSeries s;
    s.labels = std::move(b.labels);
    if (instant) {
      s.value = b.samples.empty() ? 0 : b.samples.begin()->second;
    } else {
      // A zero is added only where no row gave a count, since try_emplace leaves an existing
      // sample alone. The times must equal those in the rows, or a step would show up twice: from
      // 60000 with a step of 30000 they are 60000, 90000, 120000.
      if (b.counts) {
        for (int64_t i = 0; i < steps.count; ++i)
          b.samples.try_emplace(firstMillis + i * stepMillis, 0);
      }
      samples += static_cast<int64_t>(b.samples.size());
      // Checked once the zeros are in, as they are sent too: three count series over 1000 steps
      // are 3000 samples, however few steps had spans.
      if (samples > kMaxMetricsSamples) return tooManySamples();
      for (const auto& [t, v] : b.samples) s.samples.push_back(MetricsSample{std::to_string(t), v});
    }
    out.push_back(std::move(s));
  }
  return out;
}

MetricsRangeReply RangeReply(std::vector<MetricsSeries> series) {
  MetricsRangeReply reply;
  for (auto& s : series) {
    reply.series.push_back(MetricsRangeSeries{std::move(s.labels), std::move(s.samples)});
  }
  return reply;
}

MetricsInstantReply InstantReply(std::vector<MetricsSeries> series) {
  MetricsInstantReply reply;
  for (auto& s : series) reply.series.push_back(MetricsInstantSeries{std::move(s.labels), s.value});
  return reply;
}

}  // namespace tempo
