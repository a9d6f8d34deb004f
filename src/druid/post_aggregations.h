// Druid post-aggregators as native timeseries queries carry them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/json/json.h"

namespace druid {

// The input of a post-aggregator that reads one other value. Held by value, so a
// post-aggregator without one is still written with "field": {}.
struct PostAggregationField {
  std::string Type;
  std::string FieldName;
};

// One reference found by GetReferAggs: `Name` refers to `Refer` (empty for the entry that only
// names a top-level arithmetic post-aggregation).
struct AggRefer {
  std::string Name;
  std::string Refer;
  friend bool operator==(const AggRefer&, const AggRefer&) = default;
};

struct PostAggregation {
  std::string Type;
  std::string Name;
  platform::json::Value Value;
  std::string Fn;
  PostAggregationField Field;
  std::vector<PostAggregation> Fields;
  std::string FieldName;
  std::vector<std::string> FieldNames;
  std::string Function;
  float Fraction = 0;
  std::vector<float> Fractions;

  // The names this post-aggregation tree refers to, a node before the nodes below it. A
  // "fieldAccess" or "hyperUniqueCardinality" node reached without a parent name reports an
  // empty parent.
  std::vector<AggRefer> GetReferAggs(std::optional<std::string> parentName = std::nullopt) const;
};

// A post-aggregator from the JSON text of one post-aggregator object; the same lenient rules as
// AggRawJson.
PostAggregation PostAggRawJson(std::string_view rawJson);

}  // namespace druid

template <>
struct platform::json::Shape<druid::PostAggregationField> {
  using T = druid::PostAggregationField;
  static constexpr auto fields = std::make_tuple(Member("type", &T::Type, OmitEmpty),
                                                 Member("fieldName", &T::FieldName, OmitEmpty));
};

template <>
struct platform::json::Shape<druid::PostAggregation> {
  using T = druid::PostAggregation;
  static constexpr auto fields = std::make_tuple(
      Member("type", &T::Type), Member("name", &T::Name, OmitEmpty),
      Member("value", &T::Value, OmitEmpty), Member("fn", &T::Fn, OmitEmpty),
      Member("field", &T::Field), Member("fields", &T::Fields, OmitEmpty),
      Member("fieldName", &T::FieldName, OmitEmpty),
      Member("fieldNames", &T::FieldNames, OmitEmpty), Member("function", &T::Function, OmitEmpty),
      Member("fraction", &T::Fraction, OmitEmpty), Member("fractions", &T::Fractions, OmitEmpty));
};
