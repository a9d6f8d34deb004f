/*
 * Each builder fills a fresh Filter with its type name and the members that kind needs; the rest
 * keep their defaults, which Shape leaves out of the JSON, except for the query. FilterAnd and
 * FilterOr both go through joinFilters, which may return null or one of its own inputs instead of
 * a new filter, so callers must allow for both.
 */
#include "druid/filters.h"

#include <utility>

namespace druid {

FilterPtr FilterSelector(std::string dimension, platform::json::Value value) {
  auto f = std::make_shared<Filter>();
  f->Type = "selector";
  f->Dimension = std::move(dimension);
  f->Value = std::move(value);
  return f;
}

FilterPtr FilterBound(std::string dimension, std::string lower, std::string upper, bool lowerStrict,
                      bool upperStrict, std::string ordering) {
  auto f = std::make_shared<Filter>();
  f->Type = "bound";
  f->Dimension = std::move(dimension);
  f->Lower = std::move(lower);
  f->LowerStrict = lowerStrict;
  f->Upper = std::move(upper);
  f->UpperStrict = upperStrict;
  f->Ordering = std::move(ordering);
  return f;
}

FilterPtr FilterSearch(std::string dimension, platform::json::Value value) {
  auto f = std::make_shared<Filter>();
  f->Type = "search";
  f->Dimension = std::move(dimension);
  f->Query.Type = "insensitive_contains";
  f->Query.Value = std::move(value);
  return f;
}

FilterPtr FilterAnd(std::vector<FilterPtr> filters) {
  return joinFilters(std::move(filters), "and");
}

FilterPtr FilterOr(std::vector<FilterPtr> filters) { return joinFilters(std::move(filters), "or"); }

FilterPtr FilterNot(FilterPtr filter) {
  auto f = std::make_shared<Filter>();
  f->Type = "not";
  f->Field = std::move(filter);
  return f;
}

FilterPtr joinFilters(std::vector<FilterPtr> filters, std::string connector) {
  // Nulls go first because the size checks below must count real filters only: {null, A} gives A
  // itself, {null, null} gives null.
  std::erase(filters, nullptr);
  if (filters.empty()) return nullptr;
  if (filters.size() == 1) return std::move(filters.front());
  auto f = std::make_shared<Filter>();
  f->Type = std::move(connector);
  f->Fields = std::move(filters);
  return f;
}

}  // namespace druid
