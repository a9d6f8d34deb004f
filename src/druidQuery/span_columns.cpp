#include "druidQuery/span_columns.h"

#include <fmt/format.h>

#include <array>
#include <utility>
#include <vector>

#include "druidQuery/sql_statements.h"

namespace druidQuery {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kSpanKinds = {{
    {"internal", "1"},
    {"server", "2"},
    {"client", "3"},
    {"producer", "4"},
    {"consumer", "5"},
}};

// The smallest status code of an error, and the error tags as `Tags` holds them: key, colon,
// value (the form the tag conditions of a span search match too).
constexpr int64_t kErrorStatusFrom = 500;
constexpr std::array<std::string_view, 2> kErrorTags = {"error:true", "otel.status_code:ERROR"};

std::vector<godruid::FilterPtr> errorTagSelectors() {
  std::vector<godruid::FilterPtr> tags;
  for (auto tag : kErrorTags) tags.push_back(godruid::FilterSelector("Tags", std::string(tag)));
  return tags;
}

// A selector without a value keeps the rows in which the column is null (for a multi-value
// column: holds no value).
godruid::FilterPtr isNull(std::string column) {
  return godruid::FilterSelector(std::move(column), platform::json::Value());
}

}  // namespace

std::optional<std::string_view> KindOfSpanKind(std::string_view name) {
  for (const auto& [kindName, kind] : kSpanKinds) {
    if (kindName == name) return kind;
  }
  return std::nullopt;
}

std::optional<std::string_view> SpanKindOfKind(std::string_view kind) {
  for (const auto& [kindName, stored] : kSpanKinds) {
    if (stored == kind) return kindName;
  }
  return std::nullopt;
}

std::string ErrorSpanSqlCondition() {
  std::string condition = fmt::format("(StatusCode >= {}", kErrorStatusFrom);
  for (auto tag : kErrorTags) condition += fmt::format(" OR Tags = {}", sqlString(tag));
  return condition + ")";
}

godruid::FilterPtr FilterErrorSpans(bool error) {
  if (error) {
    std::vector<godruid::FilterPtr> any = {godruid::FilterBound(
        "StatusCode", std::to_string(kErrorStatusFrom), "", false, false, "numeric")};
    for (auto& tag : errorTagSelectors()) any.push_back(std::move(tag));
    return godruid::FilterOr(std::move(any));
  }
  return godruid::FilterAnd(
      {godruid::FilterOr({isNull("StatusCode"),
                          godruid::FilterBound("StatusCode", "", std::to_string(kErrorStatusFrom),
                                               false, true, "numeric")}),
       godruid::FilterOr(
           {isNull("Tags"), godruid::FilterNot(godruid::FilterOr(errorTagSelectors()))})});
}

bool IsErrorSpan(std::optional<int64_t> statusCode,
                 const std::vector<std::pair<std::string, std::string>>& tags) {
  if (statusCode && *statusCode >= kErrorStatusFrom) return true;
  for (const auto& [key, value] : tags) {
    for (auto tag : kErrorTags) {
      // The stored text is key, colon, value: compare it so without building it.
      if (tag.size() == key.size() + 1 + value.size() && tag.starts_with(key) &&
          tag[key.size()] == ':' && tag.ends_with(value)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace druidQuery
