/*
 * Turns a scan reply into traces of sorted span records. ReadScanRecords decodes the batches, maps
 * each batch's column names to positions, has recordOf build a record from each row, and files the
 * record under its trace id. Cells that are missing or of another type become empty or default
 * values rather than errors, so only a reply that fails to decode fails the read. Dropping empty
 * traces and sorting spans come last, once every batch is in.
 */
#include "spans/span_rows.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "platform/json/json.h"
#include "spans/columns.h"

namespace spans {

namespace {

using platform::json::Value;
using Kind = Value::Kind;

// One batch of a compactedList scan reply: the rows as values in the order of `columns`.
struct ScanBatch {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> events;
};

}  // namespace

}  // namespace spans

// Stands outside namespace spans because a specialization must be declared in a namespace that
// encloses its template, and ahead of ReadScanRecords so that it is known where DecodeReply is
// used for ScanBatch.
template <>
struct platform::json::Shape<spans::ScanBatch> {
  using T = spans::ScanBatch;
  static constexpr auto fields =
      std::make_tuple(Member("columns", &T::columns), Member("events", &T::events));
};

namespace spans {

namespace {

std::string text(const Value* v) {
  return v && v->kind() == Kind::String ? v->asString() : std::string();
}

// Rounds to the nearest integer, so 2.6 reads as 3. A missing or non-number cell stays nullopt,
// which lets recordOf keep a null status code apart from a 0 while it defaults time and duration
// to 0.
std::optional<int64_t> whole(const Value* v) {
  if (!v || v->kind() != Kind::Number) return std::nullopt;
  return static_cast<int64_t>(std::llround(v->asNumber().value));
}

// A multi-value cell: Druid writes a cell of one value as that value alone, and an empty one
// as null.
std::vector<std::string> texts(const Value* v) {
  std::vector<std::string> out;
  if (!v) return out;
  if (v->kind() == Kind::String) out.push_back(v->asString());
  if (v->kind() == Kind::Array) {
    // An item that is not a string still takes its place as empty text: keys and values are paired
    // by position, and skipping one would shift all that follow.
    for (const auto& item : v->asArray())
      out.push_back(item.kind() == Kind::String ? item.asString() : "");
  }
  return out;
}

bool sameLetters(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b,
                            [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// The member of a stored reference by its key in any letter case: the stored form writes
// `traceId` and `spanId`, some writers `traceID` and `spanID`.
std::string memberText(const Value& object, std::string_view key) {
  for (const auto& [name, value] : object.asObject()) {
    // A matching key whose value is not a string is passed over, and the search goes on to later
    // members.
    if (sameLetters(name, key) && value.kind() == Kind::String) return value.asString();
  }
  return {};
}

SpanRecord recordOf(const std::vector<Value>& event,
                    const std::unordered_map<std::string, size_t>& at) {
  auto cell = [&](const char* column) -> const Value* {
    auto it = at.find(column);
    // A column the batch does not name, or a row too short to reach it, gives nullptr, which text,
    // whole and texts accept.
    return it != at.end() && it->second < event.size() ? &event[it->second] : nullptr;
  };
  SpanRecord r;
  r.traceId = text(cell(kTraceId));
  r.spanId = text(cell(kSpanId));
  r.serviceName = text(cell(kServiceName));
  r.name = text(cell(kName));
  r.kind = text(cell(kKind));
  r.startMillis = whole(cell(kTime)).value_or(0);
  r.durationNanos = whole(cell(kDurationNano)).value_or(0);
  // Needs r.traceId already set, as it stands in for a reference's missing trace id.
  r.references = ParseReferences(text(cell(kReferences)), r.traceId);
  r.statusCode = whole(cell(kStatusCode));
  r.externalHttpUrl = text(cell(kExternalHttpUrl));
  auto keys = texts(cell(kTagsKeys));
  auto values = texts(cell(kTagsValues));
  for (size_t i = 0; i < keys.size(); ++i) {
    // The keys decide the count: with keys a, b and the one value x, the tags are a=x and b with
    // empty text. Surplus values are dropped.
    r.tags.emplace_back(std::move(keys[i]), i < values.size() ? values[i] : std::string());
  }
  return r;
}

}  // namespace

std::vector<SpanReference> ParseReferences(const std::string& stored, const std::string& traceId) {
  std::vector<SpanReference> out;
  auto parsed = platform::json::Parse(stored);
  if (!parsed || parsed->kind() != Kind::Array) return out;
  for (const auto& item : parsed->asArray()) {
    if (item.kind() != Kind::Object) continue;
    SpanReference ref{memberText(item, "refType"), memberText(item, "traceId"),
                      memberText(item, "spanId")};
    // The default is set before the type check, which would otherwise drop an entry without a
    // type.
    if (ref.refType.empty()) ref.refType = "CHILD_OF";
    if (ref.refType != "CHILD_OF" && ref.refType != "FOLLOWS_FROM") continue;
    if (ref.spanId.empty()) continue;
    if (ref.traceId.empty()) ref.traceId = traceId;
    out.push_back(std::move(ref));
  }
  return out;
}

platform::Result<ScanRecords> ReadScanRecords(const std::string& body,
                                              const std::vector<std::string>* order) {
  auto batches = platform::json::DecodeReply<std::vector<ScanBatch>>(body);
  if (!batches) return std::unexpected(batches.error());

  ScanRecords out;
  std::unordered_map<std::string, size_t> traceAt;
  if (order) {
    for (const auto& id : *order) {
      // A repeated id keeps its first place: for a, b, a the map holds a at 0 and b at 1, and no
      // second trace is made.
      if (traceAt.emplace(id, out.traces.size()).second) out.traces.push_back({id, {}});
    }
  }
  for (const auto& batch : *batches) {
    // Built anew for each batch, since each carries its own column list.
    std::unordered_map<std::string, size_t> at;
    for (size_t i = 0; i < batch.columns.size(); ++i) at.emplace(batch.columns[i], i);
    for (const auto& event : batch.events) {
      ++out.rowsRead;
      SpanRecord record = recordOf(event, at);
      auto it = traceAt.find(record.traceId);
      if (it == traceAt.end()) {
        if (order) continue;
        it = traceAt.emplace(record.traceId, out.traces.size()).first;
        out.traces.push_back({record.traceId, {}});
      }
      out.traces[it->second].spans.push_back(std::move(record));
    }
  }
  // Must follow the loop over the batches: erasing shifts the traces, and the positions in traceAt
  // would no longer hold.
  std::erase_if(out.traces, [](const TraceRecords& t) { return t.spans.empty(); });
  for (auto& trace : out.traces) {
    std::ranges::sort(trace.spans, [](const SpanRecord& a, const SpanRecord& b) {
      return std::tie(a.startMillis, a.spanId) < std::tie(b.startMillis, b.spanId);
    });
  }
  return out;
}

}  // namespace spans
