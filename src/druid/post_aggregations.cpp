/*
 * Lists the names a post-aggregation tree refers to, parent before children, and builds a node
 * from JSON text.
 */
#include "druid/post_aggregations.h"

#include <utility>

namespace druid {

std::vector<AggRefer> PostAggregation::GetReferAggs(std::optional<std::string> parentName) const {
  std::vector<AggRefer> refers;
  const std::string parent = parentName.value_or("");
  if (Type == "arithmetic") {
    if (parentName) {
      refers.push_back({parent, Name});
    } else {
      refers.push_back({Name, ""});
    }
    // Children get this node's Name as their parent, not the outer one: a top-level arithmetic
    // "avg" over fieldAccess nodes "sum" and "n" gives {avg, ""}, {avg, sum}, {avg, n}.
    for (const auto& child : Fields) {
      auto below = child.GetReferAggs(Name);
      refers.insert(refers.end(), std::make_move_iterator(below.begin()),
                    std::make_move_iterator(below.end()));
    }
  } else if (Type == "fieldAccess" || Type == "hyperUniqueCardinality") {
    // The top-level FieldName, not that of Field.
    refers.push_back({parent, FieldName});
  } else if (Type == "javascript") {
    // These pairs start with the node's own Name, so parentName plays no part here.
    for (const auto& name : FieldNames) refers.push_back({Name, name});
  }
  return refers;
}

PostAggregation PostAggRawJson(std::string_view rawJson) {
  PostAggregation p;
  // The outcome is ignored on purpose: see AggRawJson.
  (void)platform::json::Decode(rawJson, p, platform::json::Mode::Lenient);
  return p;
}

}  // namespace druid
