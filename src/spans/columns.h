// The columns of the span datasource, by the names Druid stores them under. Statements, native
// bodies and the reading of scan rows take the names from here; what a column's values mean
// (the kind numbering, the error definition, the tags a viewer sees) is in kinds.h, errors.h
// and view_tags.h beside it.
#pragma once

#include <string>
#include <string_view>

namespace spans {

inline constexpr char kTime[] = "__time";  // the span's start, in milliseconds
inline constexpr char kTraceId[] = "TraceId";
inline constexpr char kSpanId[] = "SpanId";
inline constexpr char kServiceName[] = "ServiceName";
inline constexpr char kName[] = "Name";  // the operation
inline constexpr char kKind[] = "Kind";  // a text: see kinds.h
inline constexpr char kDurationNano[] = "DurationNano";
// Each tag as one text "key:value" (see StoredTag); TagsKeys and TagsValues hold the keys and the
// values in the same order, so the value at a key's offset is its value.
inline constexpr char kTags[] = "Tags";
inline constexpr char kTagsKeys[] = "TagsKeys";
inline constexpr char kTagsValues[] = "TagsValues";
inline constexpr char kReferences[] = "References";  // a JSON array of the span's references
inline constexpr char kExternalHttpUrl[] = "ExternalHttpUrl";
inline constexpr char kStatusCode[] = "StatusCode";              // the HTTP status code, a number
inline constexpr char kQuantileDuration[] = "QuantileDuration";  // a quantiles sketch of durations

// A tag as `Tags` holds it: the key, a colon, the value.
std::string StoredTag(std::string_view key, std::string_view value);

// A Druid SQL condition that `Tags` holds the tag. Written as MV_CONTAINS, not `Tags = …`: the SQL
// planner takes a column for one value, so it folds `Tags = 'a' AND Tags = 'b'` to false (and
// drops an `OR Tags = 'b'` beside `Tags = 'a'`), while Druid matches a multi-value column when
// any of its values does. MV_CONTAINS of a literal still becomes the same indexed equality filter.
std::string StoredTagSqlCondition(std::string_view key, std::string_view value);

// A Druid SQL expression of the value of the stored tag `key`, null when the span has none.
std::string StoredTagValueSql(std::string_view key);

}  // namespace spans
