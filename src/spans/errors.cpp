/*
 * Decides which spans count as errors, as Druid SQL text, as native Druid filters and as a check
 * on a span in memory. All of them test the status code against kErrorStatusFrom and the tags
 * against kErrorTags, and one match is enough. The negated forms are written out by hand, so a new
 * kind of criterion must go into every form.
 */
#include "spans/errors.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "druid/sql_text.h"
#include "spans/columns.h"

namespace spans {

namespace {

// The error tags as key and value.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kErrorTags = {{
    {"error", "true"},
    {"otel.status_code", "ERROR"},
}};

std::vector<druid::FilterPtr> errorTagSelectors() {
  std::vector<druid::FilterPtr> tags;
  for (auto [key, value] : kErrorTags) {
    tags.push_back(druid::FilterSelector(kTags, StoredTag(key, value)));
  }
  return tags;
}

// A selector without a value keeps the rows in which the column is null (for a multi-value
// column: holds no value).
druid::FilterPtr isNull(std::string column) {
  return druid::FilterSelector(std::move(column), platform::json::Value());
}

}  // namespace

std::string ErrorSpanSqlCondition() {
  std::string condition = fmt::format("({} >= {}", kStatusCode, kErrorStatusFrom);
  for (auto [key, value] : kErrorTags) {
    condition += " OR " + StoredTagSqlCondition(key, value);
  }
  return condition + ")";
}

std::string NotErrorSpanSqlCondition() {
  std::string tags;
  for (auto [key, value] : kErrorTags) {
    tags += (tags.empty() ? "" : " OR ") + StoredTagSqlCondition(key, value);
  }
  // A plain NOT around the error condition would lose untagged spans without a status code, since
  // an SQL comparison with null is neither true nor false; each half therefore admits null itself.
  return fmt::format("(({0} IS NULL OR {0} < {1}) AND ({2} IS NULL OR NOT ({3})))", kStatusCode,
                     kErrorStatusFrom, kTags, tags);
}

druid::FilterPtr FilterErrorSpans(bool error) {
  const std::string from = std::to_string(kErrorStatusFrom);
  if (error) {
    // Compared as numbers: as text, "60" would sort after "500".
    std::vector<druid::FilterPtr> any = {
        druid::FilterBound(kStatusCode, from, "", false, false, "numeric")};
    for (auto& tag : errorTagSelectors()) any.push_back(std::move(tag));
    return druid::FilterOr(std::move(any));
  }
  // The upper bound is strict, so kErrorStatusFrom itself stays an error.
  return druid::FilterAnd(
      {druid::FilterOr({isNull(kStatusCode),
                        druid::FilterBound(kStatusCode, "", from, false, true, "numeric")}),
       druid::FilterOr({isNull(kTags), druid::FilterNot(druid::FilterOr(errorTagSelectors()))})});
}

// A missing status code leaves the decision to the tags.
bool IsErrorSpan(std::optional<int64_t> statusCode, const StoredTags& tags) {
  if (statusCode && *statusCode >= kErrorStatusFrom) return true;
  for (const auto& [key, value] : tags) {
    for (auto [errorKey, errorValue] : kErrorTags) {
      if (key == errorKey && value == errorValue) return true;
    }
  }
  return false;
}

}  // namespace spans
