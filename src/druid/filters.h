// Druid filters as native query bodies carry them, and the builders the query functions use.
// Filters are shared by reference: one filter may sit in a query and inside an "and" filter.
#pragma once

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "platform/json/json.h"

namespace druid {

// The query of a search filter. Every filter carries one, so every filter object we send ends
// with a "query" member; outside search filters it reads {"type":"","value":null}.
struct FilterQueryType {
  std::string Type;
  platform::json::Value Value;
};

struct Filter {
  std::string Type;
  std::string Dimension;
  platform::json::Value Value;  // null is left out; an empty text is written
  std::string Pattern;
  std::string Function;
  std::shared_ptr<druid::Filter> Field;
  std::vector<std::shared_ptr<druid::Filter>> Fields;
  std::string Lower;
  bool LowerStrict = false;
  std::string Upper;
  bool UpperStrict = false;
  std::string Ordering;
  FilterQueryType Query;
};

using FilterPtr = std::shared_ptr<Filter>;

// Rows whose `dimension` equals `value` (any value of a multi-value column).
FilterPtr FilterSelector(std::string dimension, platform::json::Value value);

// Rows whose `dimension` lies between `lower` and `upper`; an empty side is open, a false
// strictness makes that side inclusive.
FilterPtr FilterBound(std::string dimension, std::string lower, std::string upper, bool lowerStrict,
                      bool upperStrict, std::string ordering);

// Rows whose `dimension` contains the text of `value`, ignoring letter case.
FilterPtr FilterSearch(std::string dimension, platform::json::Value value);

// All of `filters`: absent entries are dropped, a single one is returned unwrapped, none gives
// no filter. Nested "and" filters are kept as they are, never flattened.
FilterPtr FilterAnd(std::vector<FilterPtr> filters);

// Any of `filters`, by the same rules as FilterAnd.
FilterPtr FilterOr(std::vector<FilterPtr> filters);

// The rows `filter` does not keep. Druid reads a negation in three-valued logic: a row on which
// `filter` compares a null (a span without that column's value) is kept by neither.
FilterPtr FilterNot(FilterPtr filter);

// The step behind FilterAnd, for any connector type.
FilterPtr joinFilters(std::vector<FilterPtr> filters, std::string connector);

}  // namespace druid

template <>
struct platform::json::Shape<druid::FilterQueryType> {
  using T = druid::FilterQueryType;
  static constexpr auto fields =
      std::make_tuple(Member("type", &T::Type), Member("value", &T::Value));
};

template <>
struct platform::json::Shape<druid::Filter> {
  using T = druid::Filter;
  static constexpr auto fields = std::make_tuple(
      Member("type", &T::Type), Member("dimension", &T::Dimension, OmitEmpty),
      Member("value", &T::Value, OmitEmpty), Member("pattern", &T::Pattern, OmitEmpty),
      Member("function", &T::Function, OmitEmpty), Member("field", &T::Field, OmitEmpty),
      Member("fields", &T::Fields, OmitEmpty), Member("lower", &T::Lower, OmitEmpty),
      Member("lowerStrict", &T::LowerStrict, OmitEmpty), Member("upper", &T::Upper, OmitEmpty),
      Member("upperStrict", &T::UpperStrict, OmitEmpty),
      Member("ordering", &T::Ordering, OmitEmpty), Member("query", &T::Query));
};
