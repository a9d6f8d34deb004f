// Druid aggregators as native timeseries queries carry them.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/json/json.h"

namespace druid {

struct Aggregation {
  std::string Type;
  std::string Name;
  std::string FieldName;
  std::vector<std::string> FieldNames;
  std::string FnAggregate;
  std::string FnCombine;
  std::string FnReset;
  bool ByRow = false;
};

// Druid's row count of each bucket under `name`.
Aggregation AggCount(std::string name);

// An aggregator from the JSON text of one aggregator object. Only the members the record holds
// are kept (so a sketch's "k" is dropped and the broker applies its default). The callers pass
// fixed texts, so a mismatch is a programming error, not a request error: invalid JSON gives
// the empty record and a member of the wrong type stays empty.
Aggregation AggRawJson(std::string_view rawJson);

}  // namespace druid

template <>
struct platform::json::Shape<druid::Aggregation> {
  using T = druid::Aggregation;
  static constexpr auto fields = std::make_tuple(
      Member("type", &T::Type), Member("name", &T::Name, OmitEmpty),
      Member("fieldName", &T::FieldName, OmitEmpty),
      Member("fieldNames", &T::FieldNames, OmitEmpty),
      Member("fnAggregate", &T::FnAggregate, OmitEmpty),
      Member("fnCombine", &T::FnCombine, OmitEmpty), Member("fnReset", &T::FnReset, OmitEmpty),
      Member("byRow", &T::ByRow, OmitEmpty));
};
