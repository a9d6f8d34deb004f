/*
 * Turns tag-name and tag-value requests into parameters, those into Druid SQL, and the rows read
 * back into reply values; the SQL is run elsewhere, by the caller. For values, the tag is first
 * resolved to a ValueSource, which then decides both the statement and how its rows are read. The
 * two switches on it must agree: a source without a statement has to get its answer from a fixed
 * list. The time window, the limit and the optional condition from `q` travel in the same
 * parameters, so the parsing must come before any statement is built.
 */
#include "tempo/tags.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "druid/sql_text.h"
#include "platform/http/query_string.h"
#include "spans/columns.h"
#include "spans/kinds.h"
#include "spans/view_tags.h"
#include "tempo/params.h"
#include "tempo/traceql/conditions.h"
#include "tempo/traceql/parser.h"

namespace tempo {

using druid::sqlString;
using platform::ErrorKind;
using platform::Fail;

namespace {

constexpr char kServiceNameTag[] = "service.name";

// LIKE patterns match the key literally: the escape character, '%' and '_' are escaped.
constexpr char kLikeEscape = '\\';
// Without the escapes a key such as `http_method` would also match `httpXmethod`, as `_` stands
// for any one character. The result holds only in a LIKE whose ESCAPE clause names kLikeEscape, as
// TagValuesStatement writes it.
std::string likeLiteral(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == kLikeEscape || c == '%' || c == '_') out.push_back(kLikeEscape);
    out.push_back(c);
  }
  return out;
}

// The window is half-open: a span exactly at `end` is left out, so two adjoining windows never
// both count it.
std::string timeWindow(const TagWindow& w) {
  return fmt::format("__time >= {} AND __time < {}", sqlString(platform::TimeBoundText(w.start)),
                     sqlString(platform::TimeBoundText(w.end)));
}

// What a stored-tag key or a view tag's key gives.
TagValuesParams attribute(std::string key) {
  TagValuesParams p;
  const auto* view = std::ranges::find(spans::kViewTags, key, &spans::ViewTag::key);
  if (view != spans::kViewTags.end()) {
    // The derivation alone picks the source, and each source reads a fixed column. A second view
    // tag with a derivation already used here would therefore be given the first one's values.
    // `key` stays empty in these cases, since only StoredTag reads it.
    switch (view->derivation) {
      case spans::Derivation::KindName:
        p.source = ValueSource::Kind;
        return p;
      case spans::Derivation::PositiveNumber:
        p.source = ValueSource::StatusCode;
        return p;
      case spans::Derivation::Text:
        p.source = ValueSource::HttpUrl;
        return p;
      case spans::Derivation::ErrorDefinition:
        p.source = ValueSource::ErrorTrue;
        return p;
    }
  }
  p.source = ValueSource::StoredTag;
  p.key = std::move(key);
  return p;
}

// The names with values are tested before the full list, which holds them too and would turn them
// into Nothing. Nothing and no result differ for the caller: `duration` gives an empty list of
// values, while an unknown name such as `foo` becomes a 400.
std::optional<TagValuesParams> intrinsic(std::string_view name) {
  TagValuesParams p;
  // The root's name and service are not told apart from any span's in the datasource: their
  // values are left empty rather than offered from every span.
  if (name == "name" || name == "span:name") {
    p.source = ValueSource::Name;
  } else if (name == "status" || name == "span:status") {
    p.source = ValueSource::StatusKeywords;
  } else if (name == "kind" || name == "span:kind") {
    p.source = ValueSource::KindKeywords;
  } else if (std::ranges::find(Intrinsics(), name) != Intrinsics().end()) {
    p.source = ValueSource::Nothing;  // durations, ids, and what is not stored
  } else {
    return std::nullopt;
  }
  return p;
}

// A v2 identifier: a scope and an attribute, or an intrinsic.
std::optional<TagValuesParams> traceqlTag(std::string_view tag) {
  // Something must follow the scope: `span.` alone does not count as scoped, falls through to
  // intrinsic() and is refused there. `span:name` also ends up there, as its colon does not match
  // the dot. The returned view points into `tag`.
  auto scoped = [&](std::string_view scope) -> std::optional<std::string_view> {
    if (tag.starts_with(scope) && tag.size() > scope.size()) return tag.substr(scope.size());
    return std::nullopt;
  };
  if (auto key = scoped("resource.")) {
    TagValuesParams p;
    // Another resource key is a valid identifier with no stored values, so it yields an empty list
    // and not an error.
    p.source = *key == kServiceNameTag ? ValueSource::Service : ValueSource::Nothing;
    return p;
  }
  if (auto key = scoped("span.")) return attribute(std::string(*key));
  if (auto key = scoped(".")) {
    TagValuesParams p = attribute(std::string(*key));
    // attribute() knows only the span's side, so the flag is what brings in the ServiceName
    // column. TagValuesStatement looks at it for StoredTag alone.
    p.alsoService = *key == kServiceNameTag;
    return p;
  }
  for (std::string_view scope : {"event.", "link.", "instrumentation."}) {
    // A default TagValuesParams has the source Nothing, so these scopes answer with an empty list;
    // returning no result would make them a 400.
    if (scoped(scope)) return TagValuesParams{};
  }
  return intrinsic(tag);
}

// A v1 name: an attribute of the span or its resource, or one of the two virtual tags.
TagValuesParams bareTag(std::string tag) {
  // No v1 name is refused and no scope is split off: `span.http.method` is looked up as a stored
  // key spelled exactly so.
  TagValuesParams p;
  if (tag == kServiceNameTag) {
    p.source = ValueSource::Service;
  } else if (tag == "status.code") {
    p.source = ValueSource::StatusKeywords;
  } else {
    p = attribute(std::move(tag));
  }
  return p;
}

std::string text(const platform::json::Value& v) {
  using Kind = platform::json::Value::Kind;
  if (v.kind() == Kind::String) return v.asString();
  // Numbers come out as whole numbers, 200.0 as `200`. Null and the other kinds give an empty
  // text, which TagValuesOf then drops.
  if (v.kind() == Kind::Number) return std::to_string(std::llround(v.asNumber().value));
  return "";
}

// Caller text in a message, quoted and escaped: an error body stays one line.
std::string quoted(const std::string& text) { return platform::json::Encode(text); }

// The span condition of `text` when it reads as one spanset filter and nothing more.
std::optional<traceql::ConditionPtr> filterCondition(std::string_view text) {
  // The result has two levels that callers must both test: no result means the text is not a lone
  // filter, while a null pointer inside the result means an empty `{ }`.
  auto query = traceql::Parse(text);
  if (!query || query->metrics) return std::nullopt;
  const auto* filter = std::get_if<traceql::SpansetFilter>(&query->spans->node);
  if (!filter) return std::nullopt;
  return filter->condition;
}

// The parts of a filter's text joined by `&&` outside strings and parentheses, from after its
// `{` to its `}` or the end of the text; none when an `||` joins parts at that level or text
// follows the `}` (either would make a part's condition wider or narrower than the whole).
std::optional<std::vector<std::string_view>> topLevelAnds(std::string_view q) {
  size_t i = q.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos || q[i] != '{') return std::nullopt;
  std::vector<std::string_view> parts;
  size_t from = ++i;
  int depth = 0;
  char quote = 0;
  for (; i < q.size(); ++i) {
    const char c = q[i];
    if (quote) {
      // A backslash escapes only inside double quotes; between backticks it is an ordinary
      // character. Skipping the next character keeps an escaped quote from ending the string and
      // exposing an `&&` within it.
      if (c == '\\' && quote == '"') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '"' || c == '`') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (depth == 0 && c == '|' && i + 1 < q.size() && q[i + 1] == '|') {
      return std::nullopt;
    } else if (depth == 0 && c == '&' && i + 1 < q.size() && q[i + 1] == '&') {
      parts.push_back(q.substr(from, i - from));
      // Moves `i` to the second `&` and starts the next part just after it. In `{a && b}` the
      // first `&` is at 3, so the part is `a ` (from 1, length 2), `i` becomes 4 and `from` 5; the
      // `}` at 7 then ends the last part, ` b`.
      from = ++i + 1;
    } else if (depth <= 0 && c == '}') {
      if (q.substr(i + 1).find_first_not_of(" \t\r\n") != std::string_view::npos)
        return std::nullopt;
      break;
    }
  }
  // Half-typed text may lack its `}`, and a backslash at the very end of a string pushes `i` one
  // past the size, hence the cap before the length is taken.
  parts.push_back(q.substr(from, std::min(i, q.size()) - from));
  return parts;
}

}  // namespace

// Returned by reference to one static list because intrinsic() compares iterators taken from two
// separate calls.
const std::vector<std::string_view>& Intrinsics() {
  static const std::vector<std::string_view> list = {"duration",
                                                     "name",
                                                     "status",
                                                     "statusMessage",
                                                     "kind",
                                                     "rootServiceName",
                                                     "rootName",
                                                     "traceDuration",
                                                     "event:name",
                                                     "event:timeSinceStart",
                                                     "link:spanID",
                                                     "link:traceID",
                                                     "instrumentation:name",
                                                     "instrumentation:version",
                                                     "trace:id",
                                                     "span:id",
                                                     "span:parentID",
                                                     "span:status",
                                                     "span:statusMessage",
                                                     "span:duration",
                                                     "span:name",
                                                     "span:kind",
                                                     "trace:rootName",
                                                     "trace:rootService",
                                                     "trace:duration"};
  return list;
}

platform::Result<TagWindow> ParseTagWindow(const platform::http::Request& request,
                                           platform::TimePoint now) {
  TagWindow w;
  auto window = ParseSecondsWindow(request, now);
  if (!window) return std::unexpected(window.error());
  w.start = window->start;
  w.end = window->end;
  const std::string& limit = request.query("limit");
  if (!limit.empty()) {
    int64_t n = 0;
    auto [last, ec] = std::from_chars(limit.data(), limit.data() + limit.size(), n);
    // On overflow from_chars leaves `n` unchanged but still moves past all the digits. So a run of
    // twenty nines is accepted and capped, while the same with a minus sign or a trailing letter
    // falls to the error below.
    if (ec == std::errc::result_out_of_range && last == limit.data() + limit.size() &&
        limit.front() != '-') {
      n = kMaxTagResults;  // any count past the bound is the bound
    } else if (ec != std::errc() || last != limit.data() + limit.size() || n < 0) {
      return Fail("invalid limit: must be a whole number of at least 0", ErrorKind::BadParameter);
    }
    // With the bound at 1000, 0 gives 1000, 5000 gives 1000 and 50 stays 50. The result is thus
    // never below 1, which the LIMIT clauses and SpanTagNames rely on.
    w.limit = n == 0 ? kMaxTagResults : std::min(n, kMaxTagResults);
  }
  return w;
}

std::optional<std::string> NarrowingCondition(std::string_view q) {
  if (q.empty() || q.size() > traceql::kMaxQueryBytes) return std::nullopt;
  // The whole text is tried first, so a complete filter keeps its `||`; splitting into parts is
  // only for text that does not read as one filter.
  if (auto whole = filterCondition(q)) {
    if (!*whole) return std::nullopt;  // `{ }`
    return traceql::SpanSqlCondition(*whole);
  }
  auto parts = topLevelAnds(q);
  if (!parts) return std::nullopt;
  std::string sql;
  for (std::string_view part : *parts) {
    // Each part gets its own braces so that the same parser can judge it alone. From
    // `{resource.service.name="cart" && span.http.method=}` the first part reads and the second
    // does not, leaving only the service condition.
    auto condition = filterCondition("{" + std::string(part) + "}");
    if (!condition || !*condition) continue;
    // A part holding an `||` inside parentheses comes back from SpanSqlCondition in parentheses
    // too, so a bare AND does not regroup it.
    sql += (sql.empty() ? "" : " AND ") + traceql::SpanSqlCondition(*condition);
  }
  if (sql.empty()) return std::nullopt;
  return sql;
}

platform::Result<TagNamesParams> ParseTagNamesRequest(const platform::http::Request& request,
                                                      platform::TimePoint now) {
  TagNamesParams p;
  const std::string& scope = request.query("scope");
  if (scope.empty() || scope == "none") {
    p.scope = TagScope::All;
  } else if (scope == "resource") {
    p.scope = TagScope::Resource;
  } else if (scope == "span") {
    p.scope = TagScope::Span;
  } else if (scope == "intrinsic") {
    p.scope = TagScope::Intrinsic;
  } else if (scope == "event" || scope == "link" || scope == "instrumentation" ||
             scope == "trace") {
    p.scope = TagScope::Nothing;
  } else {
    return Fail("invalid scope: " + quoted(scope), ErrorKind::BadParameter);
  }
  auto window = ParseTagWindow(request, now);
  if (!window) return std::unexpected(window.error());
  p.window = *window;
  return p;
}

platform::Result<TagValuesParams> ParseTagValuesRequest(const platform::http::Request& request,
                                                        platform::TimePoint now, bool v2) {
  auto tag = platform::http::UnescapePathSegment(request.pathVar("tag"));
  if (!tag || tag->empty()) {
    return Fail("please provide a valid tagName", ErrorKind::BadParameter);
  }
  std::optional<TagValuesParams> p;
  if (v2) {
    p = traceqlTag(*tag);
    // Only v2 can fail here, as bareTag gives a source for every name.
    if (!p) return Fail("please provide a valid tagName: " + quoted(*tag), ErrorKind::BadParameter);
  } else {
    p = bareTag(std::move(*tag));
  }
  auto window = ParseTagWindow(request, now);
  if (!window) return std::unexpected(window.error());
  p->window = *window;
  // An unreadable `q` never fails the request: the empty text stands for no narrowing, and
  // TagValuesStatement then adds no condition.
  p->narrowing = NarrowingCondition(request.query("q")).value_or("");
  return *p;
}

// `datasource` goes into the SQL as it stands, so the caller must pass text that is already a
// valid table name there. The same holds for TagValuesStatement.
std::string TagKeysStatement(std::string_view datasource, const TagWindow& window) {
  // Grouping by the multi-valued column gives one row per key it holds.
  return fmt::format(
      "SELECT TagsKeys FROM {} WHERE {} AND TagsKeys IS NOT NULL GROUP BY TagsKeys ORDER BY "
      "TagsKeys LIMIT {}",
      datasource, timeWindow(window), window.limit);
}

std::optional<std::string> TagValuesStatement(std::string_view datasource,
                                              const TagValuesParams& p) {
  // The window, and the spans `q` keeps.
  const std::string window =
      timeWindow(p.window) + (p.narrowing.empty() ? "" : " AND (" + p.narrowing + ")");
  // GROUP BY makes the values distinct, and sorting before the LIMIT keeps the first ones in
  // order. `condition` must bring its own leading ` AND `. The narrowing in `window` is in
  // parentheses so that an OR inside it cannot let in spans from outside the time window.
  auto column = [&](std::string_view name, std::string_view condition) {
    return fmt::format("SELECT {0} FROM {1} WHERE {2}{3} GROUP BY {0} ORDER BY {0} LIMIT {4}", name,
                       datasource, window, condition, p.window.limit);
  };
  switch (p.source) {
    case ValueSource::Service:
      return column(spans::kServiceName, "");
    case ValueSource::Name:
      return column(spans::kName, "");
    // Reads the kinds as stored; TagValuesOf turns them into names, so the order and the limit
    // apply to the stored texts.
    case ValueSource::Kind:
      return column(spans::kKind, "");
    case ValueSource::StatusCode:
      return column(spans::kStatusCode, " AND StatusCode > 0");
    case ValueSource::HttpUrl:
      return column(spans::kExternalHttpUrl, " AND ExternalHttpUrl <> ''");
    case ValueSource::StoredTag: {
      // Each stored tag text of a span is a row of its own, so that the LIKE keeps exactly the
      // texts of the key; the value is what follows the key and its colon. An unscoped
      // service.name also takes the resource's, as a union of the two.
      const std::string pattern = sqlString(likeLiteral(p.key) + ":%") + " ESCAPE " +
                                  sqlString(std::string_view(&kLikeEscape, 1));
      // SUBSTRING counts from 1, so the value starts at the key's length plus 2: for
      // `http.method:GET` the key has 11 characters, the colon is the 12th and `GET` starts at 13.
      // The length is taken from the plain key, as the escapes in the pattern would add to it.
      // Grouping by the whole text is grouping by value, since the key is the same in every row.
      std::string stored = fmt::format(
          "SELECT SUBSTRING(\"tag\", CHAR_LENGTH({}) + 2) AS \"value\" FROM {} CROSS JOIN "
          "UNNEST(MV_TO_ARRAY(Tags)) AS tags(\"tag\") WHERE {} AND \"tag\" LIKE {} GROUP BY "
          "\"tag\"",
          sqlString(p.key), datasource, window, pattern);
      if (p.alsoService) {
        // UNION ALL keeps a service name found both as a tag and in the column twice; the outer
        // GROUP BY merges the two.
        stored = fmt::format(
            "SELECT \"value\" FROM ({} UNION ALL SELECT ServiceName AS \"value\" FROM {} WHERE {} "
            "GROUP BY ServiceName) GROUP BY \"value\"",
            stored, datasource, window);
      }
      // Order and limit are added last so that they cover the whole union and not just its
      // stored-tag half.
      return fmt::format("{} ORDER BY \"value\" LIMIT {}", stored, p.window.limit);
    }
    case ValueSource::StatusKeywords:
    case ValueSource::KindKeywords:
    case ValueSource::ErrorTrue:
    case ValueSource::Nothing:
      return std::nullopt;
  }
  return std::nullopt;
}

std::vector<std::string> SpanTagNames(std::vector<std::string> stored, int64_t limit) {
  std::set<std::string> names;
  for (auto& key : stored) {
    if (!key.empty()) names.insert(std::move(key));
  }
  // The view tags are offered even when no span in the window has them, and the set merges a key
  // that is also stored.
  for (const auto& tag : spans::kViewTags) names.emplace(tag.key);
  std::vector<std::string> out(names.begin(), names.end());
  // The cut comes after the merge, since the stored keys alone may already fill the limit. It
  // keeps the first names in sorted order, so a view tag late in the alphabet can drop out.
  // `limit` must not be negative.
  if (static_cast<int64_t>(out.size()) > limit) out.resize(limit);
  return out;
}

std::vector<TagValue> TagValuesOf(const TagValuesParams& p,
                                  const std::vector<std::vector<platform::json::Value>>& rows) {
  std::vector<TagValue> out;
  switch (p.source) {
    case ValueSource::StatusKeywords:
      for (const char* v : {"ok", "error", "unset"}) out.push_back({"keyword", v});
      return out;
    case ValueSource::KindKeywords:
      for (const char* v : {"client", "server", "producer", "consumer", "internal", "unspecified"})
        out.push_back({"keyword", v});
      return out;
    case ValueSource::ErrorTrue:
      out.push_back({"bool", "true"});
      return out;
    case ValueSource::Nothing:
      return out;
    default:
      break;
  }
  // Duplicates are dropped after conversion, so rows that differ as stored but read the same are
  // listed once. The order stays that of the rows.
  std::set<std::string> seen;
  for (const auto& row : rows) {
    if (row.empty()) continue;
    std::string value = text(row[0]);
    if (p.source == ValueSource::Kind) {
      // A stored text that KindStored does not recognise becomes empty and is skipped below.
      auto kind = spans::KindStored(value);
      value = kind ? std::string(spans::KindName(*kind)) : "";
    }
    // insert() copies the value, which must happen before the move into `out`.
    if (value.empty() || !seen.insert(value).second) continue;
    out.push_back({p.source == ValueSource::StatusCode ? "int" : "string", std::move(value)});
  }
  return out;
}

}  // namespace tempo
