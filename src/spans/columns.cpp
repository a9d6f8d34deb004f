#include "spans/columns.h"

#include <fmt/format.h>

#include "druid/sql_text.h"

namespace spans {

std::string StoredTag(std::string_view key, std::string_view value) {
  std::string out;
  out.reserve(key.size() + 1 + value.size());
  out.append(key).push_back(':');
  out.append(value);
  return out;
}

std::string StoredTagSqlCondition(std::string_view key, std::string_view value) {
  return fmt::format("MV_CONTAINS({}, {})", kTags, druid::sqlString(StoredTag(key, value)));
}

std::string StoredTagValueSql(std::string_view key) {
  // TagsKeys and TagsValues keep their order, so the value at the key's offset is its value.
  // Without the key the offset is null, which MV_OFFSET would read as 0: hence the CASE.
  return fmt::format(
      "CASE WHEN MV_OFFSET_OF({0}, {1}) >= 0 THEN MV_OFFSET({2}, MV_OFFSET_OF({0}, "
      "{1})) END",
      kTagsKeys, druid::sqlString(key), kTagsValues);
}

}  // namespace spans
