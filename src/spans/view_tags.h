// The tags a trace viewer sees that come from columns rather than from `Tags` alone: for each,
// its key and type, the column it comes from and how the view derives it. The /jaeger span model
// builds a span's tags from this table, and a tag search turns into a Druid condition through it,
// so that what a viewer is shown and what a search for it finds are decided in one place.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"
#include "spans/columns.h"
#include "spans/errors.h"

namespace spans {

enum class TagType { String, Int64, Bool };

// How the view derives a tag from its column. A column that gives no value leaves the stored
// tag of the same key shown as it is stored (the view falls back to it); `error` is always the
// definition's.
enum class Derivation {
  KindName,        // the API name of the `Kind` text, when it is one of the five
  PositiveNumber,  // the column's number, when above 0 (a status code of 0 is none)
  Text,            // the column's text, when not empty
  ErrorDefinition  // true when the span is an error by errors.h; no tag otherwise
};

struct ViewTag {
  std::string_view key;
  TagType type;
  std::string_view column;  // empty for the error definition, which reads StatusCode and Tags
  Derivation derivation;
};

// In the order the view appends them after the stored tags.
inline constexpr std::array<ViewTag, 4> kViewTags = {{
    {"span.kind", TagType::String, kKind, Derivation::KindName},
    {"http.status_code", TagType::Int64, kStatusCode, Derivation::PositiveNumber},
    {"http.url", TagType::String, kExternalHttpUrl, Derivation::Text},
    {"error", TagType::Bool, "", Derivation::ErrorDefinition},
}};

// What the view tags of one span are built from, as its columns were read.
struct ReadSpan {
  std::string kind;                   // the `Kind` text
  std::optional<int64_t> statusCode;  // none when the column is null
  std::string externalHttpUrl;
  StoredTags tags;
};

// A view tag with the value one span shows for it: a text, a number or a boolean by its type.
struct ShownTag {
  const ViewTag* tag;
  platform::json::Value value;
};

// The view tags `span` shows, in the table's order.
std::vector<ShownTag> ShownViewTags(const ReadSpan& span);

// Whether the view shows the stored tag `key` beside `shown` (what ShownViewTags gave): not when
// a shown view tag has that key, and never the stored `error` tag.
bool ShowsStoredTag(std::string_view key, const std::vector<ShownTag>& shown);

// A search for the tag `key` with `value` as a Druid SQL condition that finds the spans the view
// shows with that tag: for a tag the view builds from a column, the spans whose column gives
// `value` or, where the column gives none, whose stored tag is that pair (a value the column
// can never give, such as a status code "abc", finds the latter alone); `error` with `true` the
// error spans by their one definition; any other pair as `Tags` stores it. Parenthesized
// whenever it joins more than one test.
std::string TagSqlCondition(std::string_view key, std::string_view value);

// A Druid SQL expression of the text the view shows for the tag `key`: for a view tag, its
// column's value where the view shows one, else the stored tag of that key (the error tag:
// 'true' on an error span, else null); any other key, the stored tag's value.
std::string ShownTagValueSql(std::string_view key);

}  // namespace spans
