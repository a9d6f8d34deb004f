/*
 * Folds the span conditions of a search or an aggregates request into a single Druid filter. Both
 * public functions pass the same seven members of their records to one builder, so a condition
 * added there must be supplied by both. Conditions are joined in a fixed order, and the first
 * unsupported tag operator or kind ends the build with an error instead of a partial filter.
 */
#include "api_v1/span_filters.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "spans/columns.h"
#include "spans/errors.h"
#include "spans/kinds.h"

namespace api_v1 {

namespace {

using druid::FilterAnd;
using druid::FilterPtr;
using druid::FilterSelector;

platform::Result<FilterPtr> buildSpanFilter(const std::string& serviceName,
                                            const std::string& operationName,
                                            const std::string& minDuration,
                                            const std::string& maxDuration,
                                            const std::vector<api_v1::TagQuery>& tags,
                                            std::optional<bool> error, const std::string& kind) {
  FilterPtr filter;
  // Wraps what has been built so far as the left operand. The first call passes a null filter
  // there, so FilterAnd must cope with a null operand. Service and then operation give
  // And(And(null, service), operation).
  auto join = [&filter](FilterPtr condition) {
    filter = FilterAnd({std::move(filter), std::move(condition)});
  };
  if (!serviceName.empty()) join(FilterSelector(spans::kServiceName, serviceName));
  if (!operationName.empty()) join(FilterSelector(spans::kName, operationName));
  // One bound is enough; the missing one goes along as empty text. Numeric ordering matters
  // because the bounds are text: compared as strings, "9" would sort after "10".
  if (!minDuration.empty() || !maxDuration.empty()) {
    join(druid::FilterBound(spans::kDurationNano, minDuration, maxDuration, false, false,
                            "numeric"));
  }
  for (const auto& tag : tags) {
    if (tag.Operator == "equals") {
      join(FilterSelector(spans::kTags, spans::StoredTag(tag.Key, tag.Value)));
    } else if (tag.Operator == "contains") {
      join(FilterAnd({druid::FilterSearch(spans::kTagsValues, tag.Value),
                      FilterSelector(spans::kTagsKeys, tag.Key)}));
    } else {
      return platform::Fail(fmt::format("Tag Operator {} not supported", tag.Operator));
    }
  }
  // Tests whether a value is present, not the value itself, so an explicit false still adds a
  // condition.
  if (error) join(spans::FilterErrorSpans(*error));
  if (!kind.empty()) {
    // The parsers refuse any other name; a record built elsewhere is refused the same way.
    auto stored = spans::KindNamed(kind);
    if (!stored) return platform::Fail("spanKind param is not in correct format");
    join(FilterSelector(spans::kKind, std::string(spans::StoredKind(*stored))));
  }
  return filter;
}

}  // namespace

platform::Result<FilterPtr> buildFilters(const api_v1::SpanSearchParams& params) {
  return buildSpanFilter(params.ServiceName, params.OperationName, params.MinDuration,
                         params.MaxDuration, params.Tags, params.Error, params.Kind);
}

platform::Result<FilterPtr> buildFiltersForSpansAggregates(
    const api_v1::SpanSearchAggregatesParams& params) {
  return buildSpanFilter(params.ServiceName, params.OperationName, params.MinDuration,
                         params.MaxDuration, params.Tags, params.Error, params.Kind);
}

}  // namespace api_v1
