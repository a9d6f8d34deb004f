#include "druid/aggregations.h"

#include <utility>

namespace druid {

Aggregation AggCount(std::string name) {
  Aggregation a;
  a.Type = "count";
  a.Name = std::move(name);
  return a;
}

Aggregation AggRawJson(std::string_view rawJson) {
  Aggregation a;
  // The outcome is ignored on purpose: see the header.
  (void)platform::json::Decode(rawJson, a, platform::json::Mode::Lenient);
  return a;
}

}  // namespace druid
