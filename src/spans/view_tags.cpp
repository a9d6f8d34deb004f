#include "spans/view_tags.h"

#include <algorithm>

#include "druid/sql_text.h"
#include "spans/kinds.h"

namespace spans {

namespace {

using platform::json::Value;

// The read value of a view tag's column.
std::string_view textOf(const ReadSpan& span, std::string_view column) {
  if (column == kKind) return span.kind;
  if (column == kExternalHttpUrl) return span.externalHttpUrl;
  return {};
}

std::optional<int64_t> numberOf(const ReadSpan& span, std::string_view column) {
  if (column == kStatusCode) return span.statusCode;
  return std::nullopt;
}

std::optional<Value> shownValue(const ViewTag& tag, const ReadSpan& span) {
  switch (tag.derivation) {
    case Derivation::KindName:
      if (auto kind = KindStored(textOf(span, tag.column))) {
        return Value(std::string(KindName(*kind)));
      }
      return std::nullopt;
    case Derivation::PositiveNumber:
      if (auto number = numberOf(span, tag.column); number && *number > 0) {
        return Value(static_cast<double>(*number));
      }
      return std::nullopt;
    case Derivation::Text:
      if (auto text = textOf(span, tag.column); !text.empty()) return Value(std::string(text));
      return std::nullopt;
    case Derivation::ErrorDefinition:
      if (IsErrorSpan(span.statusCode, span.tags)) return Value(true);
      return std::nullopt;
  }
  return std::nullopt;
}

const ViewTag* viewTag(std::string_view key) {
  auto it = std::ranges::find(kViewTags, key, &ViewTag::key);
  return it == kViewTags.end() ? nullptr : &*it;
}

}  // namespace

std::vector<ShownTag> ShownViewTags(const ReadSpan& span) {
  std::vector<ShownTag> shown;
  for (const auto& tag : kViewTags) {
    if (auto value = shownValue(tag, span)) shown.push_back(ShownTag{&tag, std::move(*value)});
  }
  return shown;
}

bool ShowsStoredTag(std::string_view key, const std::vector<ShownTag>& shown) {
  const ViewTag* tag = viewTag(key);
  if (!tag) return true;
  if (tag->derivation == Derivation::ErrorDefinition) return false;
  return std::ranges::none_of(shown, [tag](const ShownTag& s) { return s.tag == tag; });
}

std::string TagSqlCondition(std::string_view key, std::string_view value) {
  const ViewTag* tag = viewTag(key);
  if (tag && tag->derivation == Derivation::ErrorDefinition && value == "true") {
    return ErrorSpanSqlCondition();
  }
  return std::string(kTags) + " = " + druid::sqlString(StoredTag(key, value));
}

}  // namespace spans
