// The one definition of an error span. A span is an error when its `StatusCode` is 500 or more,
// or it carries the tag `error` with the value `true`, or the tag `otel.status_code` with the
// value `ERROR`. The SQL statements, the native filters and the trace view all take it from here,
// so that a count of errors, a search for error spans and the `error` tag a viewer sees never
// disagree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "druid/filters.h"

namespace spans {

// The smallest status code of an error.
inline constexpr int64_t kErrorStatusFrom = 500;

// A span's tags as key and value pairs, as they are read from TagsKeys and TagsValues.
using StoredTags = std::vector<std::pair<std::string, std::string>>;

// The condition in Druid SQL, parenthesized, for a WHERE, an aggregate's FILTER clause or a
// grouped expression (a GROUP BY value, a CASE). The tags are tested with MV_CONTAINS
// (StoredTagSqlCondition): in a grouped expression Druid compares a multi-value column with `=`
// value by value and counts a span once per tag, and beside other tag conditions the planner
// folds equalities on `Tags` as if it held one value.
std::string ErrorSpanSqlCondition();

// The complement of ErrorSpanSqlCondition, parenthesized, never unknown: a span without a status
// code or without tags is among the others. The tags are tested with MV_CONTAINS, which the SQL
// planner leaves alone: beside `Tags = '…'` conditions it would take `Tags = 'a' AND NOT (Tags =
// 'b')` for a single-valued column's and drop the NOT, where a multi-value row can hold both.
std::string NotErrorSpanSqlCondition();

// The error spans (`error` true) or all the others (false) as a native filter. The others are
// spelt out rather than negated, so that a span with no tags or no status code still counts
// among them: Druid's negation keeps neither side of a null.
druid::FilterPtr FilterErrorSpans(bool error);

// The condition on one span already read: its status code (none when the column is null) and
// its tags.
bool IsErrorSpan(std::optional<int64_t> statusCode, const StoredTags& tags);

}  // namespace spans
