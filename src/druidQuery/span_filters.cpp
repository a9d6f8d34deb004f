/*
 * Folds the span conditions that are set into one Druid filter, growing it from null by one
 * and-join at a time. Both public functions hand the same seven fields to one helper, so search
 * and aggregates cannot drift apart. The order of the joins decides the nesting, and an unknown
 * tag operator ends the build with an error instead of a partial filter.
 */
#include "druidQuery/span_filters.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "druidQuery/span_columns.h"

namespace druidQuery {

namespace {

using godruid::FilterAnd;
using godruid::FilterPtr;
using godruid::FilterSelector;

platform::Result<FilterPtr> buildSpanFilter(const std::string& serviceName,
                                            const std::string& operationName,
                                            const std::string& minDuration,
                                            const std::string& maxDuration,
                                            const std::vector<model::TagQuery>& tags,
                                            std::optional<bool> error, const std::string& kind) {
  FilterPtr filter;
  // Moves the filter so far in as the left operand: a service and then an operation give
  // And(And(null, service), operation).
  auto join = [&filter](FilterPtr condition) {
    filter = FilterAnd({std::move(filter), std::move(condition)});
  };
  if (!serviceName.empty()) join(FilterSelector("ServiceName", serviceName));
  if (!operationName.empty()) join(FilterSelector("Name", operationName));
  // One bound serves both ends, and an unset end goes in as empty text. Both ends are inclusive,
  // and "numeric" keeps 90 below 1000, which text order would reverse.
  if (!minDuration.empty() || !maxDuration.empty()) {
    join(godruid::FilterBound("DurationNano", minDuration, maxDuration, false, false, "numeric"));
  }
  for (const auto& tag : tags) {
    if (tag.Operator == "equals") {
      join(FilterSelector("Tags", fmt::format("{}:{}", tag.Key, tag.Value)));
    } else if (tag.Operator == "contains") {
      join(FilterAnd(
          {godruid::FilterSearch("TagsValues", tag.Value), FilterSelector("TagsKeys", tag.Key)}));
    } else {
      return platform::Fail(fmt::format("Tag Operator {} not supported", tag.Operator));
    }
  }
  // Tests whether the option is present, not its value: false still adds a filter, the one for
  // spans without errors.
  if (error) join(FilterErrorSpans(*error));
  if (!kind.empty()) join(FilterSelector("Kind", kind));
  return filter;
}

}  // namespace

platform::Result<FilterPtr> buildFilters(const model::SpanSearchParams& params) {
  return buildSpanFilter(params.ServiceName, params.OperationName, params.MinDuration,
                         params.MaxDuration, params.Tags, params.Error, params.Kind);
}

platform::Result<FilterPtr> buildFiltersForSpansAggregates(
    const model::SpanSearchAggregatesParams& params) {
  return buildSpanFilter(params.ServiceName, params.OperationName, params.MinDuration,
                         params.MaxDuration, params.Tags, params.Error, params.Kind);
}

}  // namespace druidQuery
