/*
 * Builds the single Druid SELECT that answers a metrics query and holds the rules its record must
 * meet. MetricsStatement joins the step column, the `by` columns and the function's aggregates,
 * taking each fragment from a small helper, then adds the time bounds, the span filter, grouping,
 * order and LIMIT. It does not check the record again, so CheckMetricsQuery has to pass first.
 * Select order and GROUP BY ordinals depend on each other, so a change to one needs the other.
 */
#include "tempo/metrics_statement.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "druid/sql_text.h"
#include "platform/json/json.h"
#include "spans/columns.h"
#include "spans/errors.h"
#include "spans/kinds.h"
#include "spans/view_tags.h"

namespace tempo {

namespace {

using druid::sqlString;

struct FunctionName {
  MetricsFunction function;
  std::string_view name;
};
// One table serves both directions of the name lookup. A new enumerator needs a row here, since
// MetricsFunctionName dereferences what it finds without testing for the end.
constexpr std::array<FunctionName, 7> kFunctions = {{
    {MetricsFunction::Rate, "rate"},
    {MetricsFunction::CountOverTime, "count_over_time"},
    {MetricsFunction::QuantileOverTime, "quantile_over_time"},
    {MetricsFunction::HistogramOverTime, "histogram_over_time"},
    {MetricsFunction::AvgOverTime, "avg_over_time"},
    {MetricsFunction::MinOverTime, "min_over_time"},
    {MetricsFunction::MaxOverTime, "max_over_time"},
}};

// The k the QuantileDuration column was ingested with; a merge at the same k loses nothing more.
constexpr int kSketchK = 128;

// An ISO 8601 period of whole milliseconds: PT30S, PT0.05S.
std::string periodOf(int64_t stepNanos) {
  // Anything below a millisecond is cut off. 50 ms gives millis 50, seconds "0" and rest 50,
  // padded to "050" and trimmed to "05", hence PT0.05S.
  const int64_t millis = stepNanos / kNanosPerMilli;
  std::string seconds = std::to_string(millis / 1000);
  if (int64_t rest = millis % 1000; rest != 0) {
    // The padding keeps the place value: without it 50 ms would read as .5. The trimming loop ends
    // because a nonzero rest has a nonzero digit.
    std::string fraction = fmt::format("{:03}", rest);
    while (fraction.back() == '0') fraction.pop_back();
    seconds += "." + fraction;
  }
  return "PT" + seconds + "S";
}

// The SQL expression whose value becomes one `b` column. Only the two tag sources read tagKey; the
// others name a fixed column or, for the status, a CASE that yields one of two words.
std::string byValue(const ByAttribute& by) {
  switch (by.source) {
    case BySource::Service:
      return spans::kServiceName;
    case BySource::Name:
      return spans::kName;
    case BySource::Kind:
      return spans::kKind;
    case BySource::Status:
      return fmt::format("CASE WHEN {} THEN 'error' ELSE 'unset' END",
                         spans::ErrorSpanSqlCondition());
    case BySource::Tag:
      return spans::StoredTagValueSql(by.tagKey);
    case BySource::ViewTag:
      return spans::ShownTagValueSql(by.tagKey);
  }
  return "NULL";
}

// The histogram's bounds in nanoseconds, as further arguments of DS_HISTOGRAM, hence the comma
// before each. Exponents -20 to 16 give 37 bounds and so 38 buckets; the one for exponent 0 is
// 1e9, one second.
std::string splitPoints() {
  std::string out;
  for (int e = kHistogramLowExponent; e <= kHistogramHighExponent; ++e) {
    // Exact in binary: 1e9 holds 2^9, and each bound is 1e9 times a power of two.
    out += fmt::format(", {}", std::ldexp(static_cast<double>(kNanosPerSecond), e));
  }
  return out;
}

std::string functionColumns(const MetricsQuery& query) {
  const char* duration = spans::kDurationNano;
  switch (query.function) {
    case MetricsFunction::Rate:
    case MetricsFunction::CountOverTime:
      return "";
    case MetricsFunction::AvgOverTime:
      return fmt::format(", AVG({}) AS v", duration);
    case MetricsFunction::MinOverTime:
      return fmt::format(", MIN({}) AS v", duration);
    case MetricsFunction::MaxOverTime:
      return fmt::format(", MAX({}) AS v", duration);
    case MetricsFunction::QuantileOverTime: {
      std::string out;
      for (size_t i = 0; i < query.quantiles.size(); ++i) {
        out += fmt::format(", APPROX_QUANTILE_DS({}, {}) AS q{}", spans::kQuantileDuration,
                           query.quantiles[i], i);
      }
      return out;
    }
    case MetricsFunction::HistogramOverTime:
      return fmt::format(", DS_HISTOGRAM(DS_QUANTILES_SKETCH({}, {}){}) AS h",
                         spans::kQuantileDuration, kSketchK, splitPoints());
  }
  return "";
}

}  // namespace

std::string_view MetricsFunctionName(MetricsFunction function) {
  return std::ranges::find(kFunctions, function, &FunctionName::function)->name;
}

std::optional<MetricsFunction> MetricsFunctionNamed(std::string_view name) {
  auto it = std::ranges::find(kFunctions, name, &FunctionName::name);
  if (it == kFunctions.end()) return std::nullopt;
  return it->function;
}

// Stops at the first broken rule. The bound on the number of quantiles also keeps the division in
// MetricsMaxGroups from giving zero.
platform::Result<void> CheckMetricsQuery(const MetricsQuery& query) {
  const bool quantiles = query.function == MetricsFunction::QuantileOverTime;
  if (quantiles && query.quantiles.empty()) {
    return platform::Fail("quantile_over_time needs at least one quantile");
  }
  if (!quantiles && !query.quantiles.empty()) {
    return platform::Fail(
        fmt::format("{} takes no quantiles", MetricsFunctionName(query.function)));
  }
  if (static_cast<int64_t>(query.quantiles.size()) > kMaxMetricsSeries) {
    return platform::Fail(fmt::format("at most {} quantiles", kMaxMetricsSeries));
  }
  for (double q : query.quantiles) {
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too.
    if (!(q >= 0 && q <= 1)) return platform::Fail("a quantile must lie between 0 and 1");
  }
  for (size_t i = 0; i < query.by.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (query.by[i].label == query.by[j].label) {
        // Caller text quoted and escaped, so that the plain-text error stays one line.
        return platform::Fail("by() names " + platform::json::Encode(query.by[i].label) + " twice");
      }
    }
  }
  return {};
}

// With 3 quantiles, 1000 / 3 leaves 333 groups, or 999 series. The floor of 1 keeps the limit
// usable even for a record with more quantiles than the bound.
int64_t MetricsMaxGroups(const MetricsQuery& query) {
  if (query.function != MetricsFunction::QuantileOverTime || query.quantiles.empty()) {
    return kMaxMetricsSeries;
  }
  return std::max<int64_t>(1, kMaxMetricsSeries / static_cast<int64_t>(query.quantiles.size()));
}

// Three quantiles over 240 steps give 333 * 240 + 1 = 79,921 rows. A plain count over 10,000 steps
// would reach 10 million, so the sample bound takes over and the limit is 1,000,001.
int64_t MetricsRowLimit(const MetricsQuery& query, const MetricsWindow& window, bool instant) {
  const int64_t steps = instant ? 1 : StepsOf(window).count;
  return std::min(MetricsMaxGroups(query) * steps, kMaxMetricsSamples) + 1;
}

std::string MetricsStatement(std::string_view datasource, const MetricsQuery& query,
                             const MetricsWindow& window, bool instant) {
  std::string select;
  std::vector<std::string> keys;  // the GROUP BY ordinals and the ORDER BY names
  // An instant query has no `t` column, so the `by` values then start at ordinal 1.
  if (!instant) {
    select = fmt::format("TIMESTAMP_TO_MILLIS(TIME_FLOOR({}, {})) AS t", spans::kTime,
                         sqlString(periodOf(window.stepNanos)));
  }
  for (size_t i = 0; i < query.by.size(); ++i) {
    if (!select.empty()) select += ", ";
    select += fmt::format("{} AS b{}", byValue(query.by[i]), i);
    keys.push_back(fmt::format("b{}", i));
  }
  if (!select.empty()) select += ", ";
  select += "COUNT(*) AS n" + functionColumns(query);

  std::string where = fmt::format("{0} >= {1} AND {0} < {2}", spans::kTime,
                                  sqlString(platform::TimeBoundText(window.start)),
                                  sqlString(platform::TimeBoundText(window.end)));
  // The parentheses keep an OR inside the filter from escaping the time bounds, as AND binds
  // tighter.
  if (!query.condition.empty()) where += " AND (" + query.condition + ")";

  // The grouped columns are exactly the first ones of the select list, which is why their ordinals
  // can be counted from 1. With no `by` and no step there is no GROUP BY, and the aggregates give
  // one row for the whole window.
  const size_t grouped = query.by.size() + (instant ? 0 : 1);
  std::string group;
  std::string order;
  if (grouped > 0) {
    group = " GROUP BY 1";
    for (size_t i = 2; i <= grouped; ++i) group += fmt::format(", {}", i);
    // Time goes last among the sort keys, so the rows of one series stay together. Two attributes
    // on a range give GROUP BY 1, 2, 3 and ORDER BY b0, b1, t.
    if (!instant) keys.emplace_back("t");
    order = " ORDER BY " + fmt::format("{}", fmt::join(keys, ", "));
  }
  return fmt::format("SELECT {} FROM {} WHERE {}{}{} LIMIT {}", select, datasource, where, group,
                     order, MetricsRowLimit(query, window, instant));
}

}  // namespace tempo
