// What the span datasource's columns mean beyond their names: how `Kind` numbers the span kinds,
// and which spans count as errors. The SQL statements and the native filters both take them from
// here, so that a count of errors and a search for error spans never disagree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "godruid/filters.h"

namespace druidQuery {

// The `Kind` text of a span kind named as the API names it: internal '1', server '2', client
// '3', producer '4', consumer '5' (OpenTelemetry's numbering). nullopt for any other name,
// letter case included.
std::optional<std::string_view> KindOfSpanKind(std::string_view name);

// The other way round: the API's name of a `Kind` text, nullopt for a text outside the five.
std::optional<std::string_view> SpanKindOfKind(std::string_view kind);

// A span is an error when its `StatusCode` is 500 or more, or it carries the tag `error` with
// the value `true`, or the tag `otel.status_code` with the value `ERROR`.

// That condition in Druid SQL, parenthesized, for a WHERE or an aggregate's FILTER clause.
std::string ErrorSpanSqlCondition();

// The error spans (`error` true) or all the others (false) as a native filter. The others are
// spelt out rather than negated, so that a span with no tags or no status code still counts
// among them: Druid's negation keeps neither side of a null.
godruid::FilterPtr FilterErrorSpans(bool error);

// That condition on one span already read: its status code (none when the column is null) and
// its tags as key and value pairs.
bool IsErrorSpan(std::optional<int64_t> statusCode,
                 const std::vector<std::pair<std::string, std::string>>& tags);

}  // namespace druidQuery
