#include "spans/view_tags.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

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

// The number a positive status code is shown as, when `text` is how the view writes one: digits
// without a leading zero. "0503" or "+503" is no shown value, so it is searched as stored only.
std::optional<int64_t> shownNumber(std::string_view text) {
  if (text.empty() || text.front() == '0') return std::nullopt;
  int64_t number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end != text.data() + text.size() || number <= 0) return std::nullopt;
  return number;
}

// The condition on a view tag's column for a span whose column gives `value`, or none when no
// span's column can (the view would never show that value from it).
std::optional<std::string> columnGives(const ViewTag& tag, std::string_view value) {
  const std::string column(tag.column);
  switch (tag.derivation) {
    case Derivation::KindName:
      if (auto kind = KindNamed(value)) return column + " = " + druid::sqlString(StoredKind(*kind));
      return std::nullopt;
    case Derivation::PositiveNumber:
      if (auto number = shownNumber(value)) return fmt::format("{} = {}", column, *number);
      return std::nullopt;
    case Derivation::Text:
      if (!value.empty()) return column + " = " + druid::sqlString(value);
      return std::nullopt;
    case Derivation::ErrorDefinition:
      return std::nullopt;
  }
  return std::nullopt;
}

// The condition that a span's view tag column gives no value, so the view falls back to the
// stored tag: the negation of shownValue's test, spelt out so a null column counts too.
std::string columnGivesNone(const ViewTag& tag) {
  const std::string column(tag.column);
  switch (tag.derivation) {
    case Derivation::KindName: {
      std::string stored;
      for (SpanKind kind : kSpanKinds) {
        if (!stored.empty()) stored += ", ";
        stored += druid::sqlString(StoredKind(kind));
      }
      return fmt::format("({0} IS NULL OR {0} NOT IN ({1}))", column, stored);
    }
    case Derivation::PositiveNumber:
      return fmt::format("({0} IS NULL OR {0} <= 0)", column);
    case Derivation::Text:
      return fmt::format("({0} IS NULL OR {0} = '')", column);
    case Derivation::ErrorDefinition:
      break;
  }
  return "FALSE";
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
  const std::string stored = StoredTagSqlCondition(key, value);
  if (!tag) return stored;
  if (tag->derivation == Derivation::ErrorDefinition) {
    return value == "true" ? ErrorSpanSqlCondition() : stored;
  }
  std::string fallback = fmt::format("({} AND {})", columnGivesNone(*tag), stored);
  if (auto column = columnGives(*tag, value)) return fmt::format("({} OR {})", *column, fallback);
  return fallback;
}

std::string ShownTagValueSql(std::string_view key) {
  const ViewTag* tag = viewTag(key);
  const std::string stored = StoredTagValueSql(key);
  if (!tag) return stored;
  const std::string column(tag->column);
  switch (tag->derivation) {
    case Derivation::KindName: {
      std::string names = "CASE " + column;
      for (SpanKind kind : kSpanKinds) {
        names += fmt::format(" WHEN {} THEN {}", druid::sqlString(StoredKind(kind)),
                             druid::sqlString(KindName(kind)));
      }
      return fmt::format("COALESCE({} END, {})", names, stored);
    }
    case Derivation::PositiveNumber:
      return fmt::format("CASE WHEN {0} > 0 THEN CAST({0} AS VARCHAR) ELSE {1} END", column,
                         stored);
    case Derivation::Text:
      return fmt::format("COALESCE(NULLIF({}, ''), {})", column, stored);
    case Derivation::ErrorDefinition:
      return fmt::format("CASE WHEN {} THEN 'true' END", ErrorSpanSqlCondition());
  }
  return stored;
}

}  // namespace spans
