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

}  // namespace spans
