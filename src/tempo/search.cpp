/*
 * Answers a trace search with three Druid reads run in order: the ids of matching traces, the
 * matching spans of those traces, and the whole traces, which give each one its root and its time
 * extent. Both request forms, a `q` query or the older tags and durations, are first reduced to
 * one spanset, so the search itself knows a single form. The reads are joined by trace id into one
 * list of found traces, which is then sorted and written as JSON.
 */
#include "tempo/search.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <unordered_map>

#include "druid/sql_text.h"
#include "platform/json/writer.h"
#include "spans/columns.h"
#include "spans/trace_scan.h"
#include "tempo/params.h"
#include "tempo/queries.h"
#include "tempo/traceql/lexer.h"
#include "tempo/traceql/parser.h"

namespace tempo {

namespace {

using platform::Fail;
using platform::Result;
namespace tq = traceql;

// One leaf of the condition tree, of the kind a parsed `q` also yields, so the older parameters
// need no SQL path of their own.
tq::ConditionPtr comparison(tq::Field field, tq::CompareOp op, tq::Value value) {
  return std::make_shared<tq::Condition>(
      tq::Condition{tq::Comparison{std::move(field), op, tq::Literal{std::move(value), 0}}, 0});
}

// A null `a` stands for "no condition yet", which lets callers fold from an empty pointer: the
// first term comes back unwrapped, the third gives (1 and 2) and 3. `b` must not be null, as it is
// stored unchecked.
tq::ConditionPtr conjunction(tq::ConditionPtr a, tq::ConditionPtr b) {
  if (!a) return b;
  return std::make_shared<tq::Condition>(
      tq::Condition{tq::Logical{tq::LogicOp::And, std::move(a), std::move(b)}, 0});
}

// A Go duration as that parameter takes it (`100ms`, `1.5s`, `1h30m`).
Result<std::optional<int64_t>> durationParam(const platform::http::Request& request,
                                             std::string_view name) {
  const std::string& text = request.query(name);
  if (text.empty()) return std::nullopt;
  // The query language's own lexer reads the text, so the parameter takes the same spellings as a
  // duration inside `q`. The token count refuses anything that follows the duration.
  auto tokens = tq::Lex(text);
  if (!tokens || tokens->size() != 2 || (*tokens)[0].kind != tq::Tok::Duration) {
    return Fail(fmt::format("invalid {}: a duration such as 100ms or 1.5s", name));
  }
  return (*tokens)[0].integer;
}

// The older search form: logfmt `key=value` pairs (a value with spaces double-quoted), each an
// exact match as /jaeger's tag search makes it; `name`, `service.name` and `status.code` are the
// span's own fields.
Result<tq::ConditionPtr> tagsCondition(std::string_view text) {
  // Stays null when the text is empty or only spaces, which the caller passes on as a filter
  // without a condition.
  tq::ConditionPtr all;
  std::set<std::string> seen;
  size_t i = 0;
  auto bad = [] { return Fail("invalid tags: expected key=value pairs separated by spaces"); };
  while (true) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size()) break;
    size_t eq = text.find('=', i);
    size_t space = text.find(' ', i);
    // Refuses a word without `=`, an empty key, and a space inside a key: in `a b=c` the space is
    // at 1 and the `=` at 3. Only the first `=` splits, so `k=a=b` gives the value `a=b`.
    if (eq == std::string_view::npos || eq == i ||
        (space != std::string_view::npos && space < eq)) {
      return bad();
    }
    std::string key(text.substr(i, eq - i));
    i = eq + 1;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      // A backslash makes the next character literal, so `\"` puts a quote in the value and `\n` a
      // plain n. Running out of text before the closing quote is an error.
      for (++i;; ++i) {
        if (i >= text.size()) return bad();
        if (text[i] == '"') break;
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value.push_back(text[i]);
      }
      ++i;
      // The closing quote must end the pair: `a="b"c` is refused rather than read as two pairs.
      if (i < text.size() && text[i] != ' ') return bad();
    } else {
      // No further space means the value runs to the end of the text. It may be empty, as in `a=`,
      // which then compares with the empty text.
      size_t end = std::min(text.find(' ', i), text.size());
      value = std::string(text.substr(i, end - i));
      i = end;
    }
    // A repeated key is refused even when both values agree.
    if (!seen.insert(key).second) return Fail(fmt::format("invalid tags: {} given twice", key));
    tq::Field field;
    // The value stays text unless the key is `status.code`: `code=200` compares with the text 200,
    // not the number.
    tq::Value literal = value;
    if (key == "name") {
      field.intrinsic = tq::Intrinsic::Name;
    } else if (key == "service.name") {
      field.scope = tq::Scope::Resource;
      field.key = key;
    } else if (key == "status.code") {
      field.intrinsic = tq::Intrinsic::Status;
      if (value == "ok") {
        literal = tq::StatusValue::Ok;
      } else if (value == "error") {
        literal = tq::StatusValue::Error;
      } else if (value == "unset") {
        literal = tq::StatusValue::Unset;
      } else {
        return Fail("invalid tags: status.code is one of ok, error, unset");
      }
    } else {
      field.key = key;
    }
    all = conjunction(std::move(all), comparison(std::move(field), tq::CompareOp::Eq, literal));
  }
  return all;
}

Result<int64_t> countParam(const platform::http::Request& request, std::string_view name,
                           int64_t fallback, int64_t most) {
  const std::string& text = request.query(name);
  if (text.empty()) return fallback;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A number too large for int64_t also fails here, so it gets the "whole number" message instead
  // of the one about the maximum. Zero passes; what it means is left to the caller.
  if (ec != std::errc() || end != text.data() + text.size() || v < 0) {
    return Fail(fmt::format("invalid {}: must be a whole number", name));
  }
  if (v > most) return Fail(fmt::format("invalid {}: must be at most {}", name, most));
  return v;
}

// That API's trace id: lower-case hex without leading zeros.
std::string shownTraceId(std::string_view stored) {
  // `00ab` is shown as `ab`; an id of zeros alone keeps one digit, `0`.
  size_t first = stored.find_first_not_of('0');
  return first == std::string_view::npos ? "0" : std::string(stored.substr(first));
}

// References of other types do not count, so a span that merely links to another is still a root.
bool isRoot(const spans::SpanRecord& s) {
  return std::ranges::none_of(s.references, [](const auto& r) { return r.refType == "CHILD_OF"; });
}

}  // namespace

Result<SearchParams> ParseSearchRequest(const platform::http::Request& request,
                                        platform::TimePoint now) {
  SearchParams p;
  const std::string& q = request.query("q");
  const std::string& tags = request.query("tags");
  if (!q.empty() && !tags.empty()) return Fail("invalid request: q and tags can't both be given");
  // With `q` given, the duration parameters are not read at all, not even to check them.
  if (!q.empty()) {
    auto parsed = tq::Parse(q);
    if (!parsed) return std::unexpected(parsed.error().ToError());
    p.spans = parsed->spans;
  } else {
    auto condition = tagsCondition(tags);
    if (!condition) return std::unexpected(condition.error());
    auto minimum = durationParam(request, "minDuration");
    if (!minimum) return std::unexpected(minimum.error());
    auto maximum = durationParam(request, "maxDuration");
    if (!maximum) return std::unexpected(maximum.error());
    if (*minimum && *maximum && **maximum < **minimum) {
      return Fail("invalid maxDuration: must be at least minDuration");
    }
    tq::Field duration;
    duration.intrinsic = tq::Intrinsic::Duration;
    tq::ConditionPtr c = std::move(*condition);
    // Each bound is optional and inclusive, so equal minimum and maximum ask for one exact
    // duration.
    if (*minimum)
      c = conjunction(c, comparison(duration, tq::CompareOp::Ge, tq::Duration{**minimum}));
    if (*maximum)
      c = conjunction(c, comparison(duration, tq::CompareOp::Le, tq::Duration{**maximum}));
    p.spans = std::make_shared<tq::Spanset>(tq::Spanset{tq::SpansetFilter{std::move(c)}, 0});
  }
  auto limit = countParam(request, "limit", kDefaultSearchLimit, kMaxSearchLimit);
  if (!limit) return std::unexpected(limit.error());
  if (*limit == 0) return Fail("invalid limit: must be at least 1");
  p.limit = *limit;
  auto spss = countParam(request, "spss", kDefaultSpansPerSpanSet, kMaxSpansPerSpanSet);
  if (!spss) return std::unexpected(spss.error());
  // Here zero means the default, whereas a zero `limit` is refused.
  p.spansPerSpanSet = *spss == 0 ? kDefaultSpansPerSpanSet : *spss;

  // The 168-hour check happens in this call, before the extra second is added below, so a
  // full-length window with a given end is still accepted.
  auto window = ParseSecondsWindow(request, now);
  if (!window) return std::unexpected(window.error());
  p.start = window->start;
  p.end = window->end;
  // `end` names a whole second: the spans that began during it are in.
  if (window->endGiven) p.end.nanos += 1'000'000'000;
  return p;
}

// Search reads these columns by position, so their order here and the indexes there must change
// together. The time window excludes its end. The condition sits in parentheses so that an OR
// within it cannot loosen the window or the id list. `traceIds` must hold at least one id, or the
// IN list would be empty. Ordering by time before the limit means that a capped read loses the
// latest spans.
std::string MatchedSpansStatement(std::string_view datasource, const traceql::TraceCondition& c,
                                  const std::vector<std::string>& traceIds,
                                  platform::TimePoint start, platform::TimePoint end) {
  std::string ids;
  for (const auto& id : traceIds) ids += (ids.empty() ? "" : ", ") + druid::sqlString(id);
  return fmt::format(
      "SELECT {0}, {1}, {2}, {3}, TIMESTAMP_TO_MILLIS({4}), {5} FROM {6} WHERE {4} >= {7} AND {4} "
      "< {8} AND {0} IN ({9}) AND ({10}) ORDER BY {4} LIMIT {11}",
      spans::kTraceId, spans::kSpanId, spans::kName, spans::kServiceName, spans::kTime,
      spans::kDurationNano, datasource, druid::sqlString(platform::TimeBoundText(start)),
      druid::sqlString(platform::TimeBoundText(end)), ids, c.spans, spans::kMaxSearchSpans);
}

std::string SearchReplyJson(std::vector<FoundTrace> traces) {
  // Newest trace first; the stable sort keeps traces with equal starts in the order they were
  // found. Start times must therefore be final before this call.
  std::ranges::stable_sort(
      traces, [](const FoundTrace& a, const FoundTrace& b) { return a.startNanos > b.startNanos; });
  platform::json::Writer w;
  // Writes one span set object. It is a lambda because every trace carries the same set twice,
  // under `spanSet` and as the one element of `spanSets`.
  auto spanSet = [&w](const FoundTrace& t) {
    w.beginObject();
    if (!t.spans.empty()) {
      w.key("spans");
      w.beginArray();
      for (const auto& s : t.spans) {
        w.beginObject();
        w.key("spanID");
        w.string(s.spanId);
        if (!s.name.empty()) {
          w.key("name");
          w.string(s.name);
        }
        w.key("startTimeUnixNano");
        // Written as text because nanoseconds since the epoch exceed the 2^53 up to which a JSON
        // reader using doubles is exact.
        w.string(std::to_string(s.startMillis * 1'000'000));
        if (s.durationNanos != 0) {
          w.key("durationNanos");
          w.string(std::to_string(s.durationNanos));
        }
        w.key("attributes");
        w.beginArray();
        w.beginObject();
        w.key("key");
        w.string("service.name");
        w.key("value");
        w.beginObject();
        w.key("stringValue");
        w.string(s.serviceName);
        w.endObject();
        w.endObject();
        w.endArray();
        w.endObject();
      }
      w.endArray();
    }
    if (t.matched != 0) {
      w.key("matched");
      w.integer(t.matched);
    }
    w.endObject();
  };
  w.beginObject();
  w.key("traces");
  w.beginArray();
  for (const auto& t : traces) {
    w.beginObject();
    w.key("traceID");
    w.string(shownTraceId(t.traceId));
    w.key("rootServiceName");
    // A trace whose root was not read gets this placeholder as its service name and no
    // `rootTraceName`.
    w.string(t.root ? t.root->serviceName : "<root span not yet received>");
    if (t.root && !t.root->name.empty()) {
      w.key("rootTraceName");
      w.string(t.root->name);
    }
    w.key("startTimeUnixNano");
    w.string(std::to_string(t.startNanos));
    // Whole milliseconds, rounded down: 2,500,000 ns gives 2, and 999,999 ns gives 0, which is
    // left out.
    if (int64_t ms = (t.endNanos - t.startNanos) / 1'000'000; ms > 0) {
      w.key("durationMs");
      w.integer(std::min<int64_t>(ms, UINT32_MAX));
    }
    w.key("spanSet");
    spanSet(t);
    w.key("spanSets");
    w.beginArray();
    spanSet(t);
    w.endArray();
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return w.take();
}

druid::Async<std::string> Search(druid::Client& client, SearchParams p) {
  const tq::TraceCondition condition = tq::TraceSqlCondition(*p.spans);
  auto idRows = co_await RunStatement(
      client, tq::TraceIdsStatement(client.Datasource, condition, p.start, p.end, p.limit));
  if (!idRows) co_return std::unexpected(idRows.error());
  std::vector<FoundTrace> found;
  std::vector<std::string> ids;
  // Holds indexes into `found` rather than pointers, since the vector may move its elements as it
  // grows.
  std::unordered_map<std::string, size_t> at;
  for (const auto& row : *idRows) {
    if (row.size() < 3 || row[0].kind() != platform::json::Value::Kind::String) continue;
    FoundTrace t;
    t.traceId = row[0].asString();
    if (row[2].kind() == platform::json::Value::Kind::Number) {
      t.matched = static_cast<int64_t>(row[2].asNumber().value);
    }
    at.emplace(t.traceId, found.size());
    ids.push_back(t.traceId);
    found.push_back(std::move(t));
  }
  // Must return before the next statement, which needs at least one id.
  if (found.empty()) co_return SearchReplyJson({});

  auto spanRows = co_await RunStatement(
      client, MatchedSpansStatement(client.Datasource, condition, ids, p.start, p.end));
  if (!spanRows) co_return std::unexpected(spanRows.error());
  using Kind = platform::json::Value::Kind;
  for (const auto& row : *spanRows) {
    if (row.size() < 6 || row[0].kind() != Kind::String) continue;
    auto it = at.find(row[0].asString());
    if (it == at.end()) continue;
    FoundTrace& t = found[it->second];
    // Rows arrive by start time, so the spans kept are each trace's earliest. `matched` comes from
    // the first statement and is not lowered by this cap.
    if (static_cast<int64_t>(t.spans.size()) >= p.spansPerSpanSet) continue;
    // A cell of another type, such as a null, becomes an empty text or zero instead of failing the
    // search.
    auto text = [&](size_t k) { return row[k].kind() == Kind::String ? row[k].asString() : ""; };
    auto number = [&](size_t k) {
      return row[k].kind() == Kind::Number ? static_cast<int64_t>(row[k].asNumber().value) : 0;
    };
    t.spans.push_back(FoundSpan{text(1), text(2), text(3), number(4), number(5)});
  }

  // `whole` must outlive the reply's writing: the `root` pointers set below point at spans inside
  // it.
  auto whole = co_await RunScan(client, spans::TracesScan(client.Datasource, ids, p.start, p.end));
  if (!whole) co_return std::unexpected(whole.error());
  for (const auto& trace : whole->traces) {
    auto it = at.find(trace.traceId);
    if (it == at.end() || trace.spans.empty()) continue;
    FoundTrace& t = found[it->second];
    // Start from the opposite extremes so that the first span sets both; the check for empty
    // traces above keeps these values from reaching the reply.
    t.startNanos = std::numeric_limits<int64_t>::max();
    t.endNanos = std::numeric_limits<int64_t>::min();
    for (const auto& s : trace.spans) {
      int64_t start = s.startMillis * 1'000'000;
      t.startNanos = std::min(t.startNanos, start);
      // The end is the latest finish, not that of the last span to start: a span from 0 to 10 ms
      // and one from 5 to 6 ms give an end of 10 ms.
      t.endNanos = std::max(t.endNanos, start + s.durationNanos);
      if (!t.root && isRoot(s)) t.root = &s;
    }
  }
  // A trace the capped read left out still shows its matching spans' times.
  for (auto& t : found) {
    // A nonzero end shows that the loop above filled this trace. Otherwise the first span kept
    // gives the start, as the rows came ordered by time.
    if (t.endNanos != 0 || t.spans.empty()) continue;
    t.startNanos = t.spans.front().startMillis * 1'000'000;
    for (const auto& s : t.spans)
      t.endNanos = std::max(t.endNanos, s.startMillis * 1'000'000 + s.durationNanos);
  }
  co_return SearchReplyJson(std::move(found));
}

}  // namespace tempo
