#include "jaeger/span_model.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "spans/columns.h"
#include "spans/kinds.h"
#include "spans/view_tags.h"

namespace jaeger {

namespace {

using platform::json::Value;
using Kind = Value::Kind;

// One batch of a compactedList scan reply: the rows as values in the order of `columns`.
struct ScanBatch {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> events;
};

}  // namespace

}  // namespace jaeger

template <>
struct platform::json::Shape<jaeger::ScanBatch> {
  using T = jaeger::ScanBatch;
  static constexpr auto fields =
      std::make_tuple(Member("columns", &T::columns), Member("events", &T::events));
};

namespace jaeger {

namespace {

using Rows = std::vector<std::vector<Value>>;

platform::Result<Rows> sqlRows(const std::string& body) {
  auto rows = platform::json::DecodeReply<Rows>(body);
  // Every statement asks for the header row, which is never data.
  if (rows && !rows->empty()) rows->erase(rows->begin());
  return rows;
}

std::string text(const Value* v) {
  return v && v->kind() == Kind::String ? v->asString() : std::string();
}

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
// `traceId` and `spanId`, this API `traceID` and `spanID`.
std::string memberText(const Value& object, std::string_view key) {
  for (const auto& [name, value] : object.asObject()) {
    if (sameLetters(name, key) && value.kind() == Kind::String) return value.asString();
  }
  return {};
}

// `References` holds a JSON array of {"refType", "traceId", "spanId"}; text that does not read
// so, and entries without a span id or with another type, give no reference.
std::vector<Reference> references(const std::string& stored, const std::string& traceId) {
  std::vector<Reference> out;
  auto parsed = platform::json::Parse(stored);
  if (!parsed || parsed->kind() != Kind::Array) return out;
  for (const auto& item : parsed->asArray()) {
    if (item.kind() != Kind::Object) continue;
    Reference ref{memberText(item, "refType"), memberText(item, "traceId"),
                  memberText(item, "spanId")};
    if (ref.refType.empty()) ref.refType = "CHILD_OF";
    if (ref.refType != "CHILD_OF" && ref.refType != "FOLLOWS_FROM") continue;
    if (ref.spanID.empty()) continue;
    if (ref.traceID.empty()) ref.traceID = traceId;
    out.push_back(std::move(ref));
  }
  return out;
}

// The type names of this API's typed tags.
std::string typeName(spans::TagType type) {
  switch (type) {
    case spans::TagType::String:
      return "string";
    case spans::TagType::Int64:
      return "int64";
    case spans::TagType::Bool:
      return "bool";
  }
  return "string";
}

KeyValue textTag(std::string key, std::string value) {
  return KeyValue{std::move(key), "string", Value(std::move(value))};
}

struct Row {
  std::string serviceName;
  Span span;
};

Row spanOf(const std::vector<Value>& event, const std::unordered_map<std::string, size_t>& at) {
  auto cell = [&](const char* column) -> const Value* {
    auto it = at.find(column);
    return it != at.end() && it->second < event.size() ? &event[it->second] : nullptr;
  };
  Row row;
  Span& s = row.span;
  row.serviceName = text(cell(spans::kServiceName));
  s.traceID = text(cell(spans::kTraceId));
  s.spanID = text(cell(spans::kSpanId));
  s.operationName = text(cell(spans::kName));
  s.startTime = whole(cell(spans::kTime)).value_or(0) * 1000;  // Druid keeps milliseconds
  s.duration = whole(cell(spans::kDurationNano)).value_or(0) / 1000;
  s.references = references(text(cell(spans::kReferences)), s.traceID);

  spans::ReadSpan read;
  read.kind = text(cell(spans::kKind));
  read.statusCode = whole(cell(spans::kStatusCode));
  read.externalHttpUrl = text(cell(spans::kExternalHttpUrl));
  auto keys = texts(cell(spans::kTagsKeys));
  auto values = texts(cell(spans::kTagsValues));
  for (size_t i = 0; i < keys.size(); ++i) {
    read.tags.emplace_back(std::move(keys[i]), i < values.size() ? values[i] : std::string());
  }
  // The stored tags first, less those a tag built from the columns replaces, then those.
  auto shown = spans::ShownViewTags(read);
  for (auto& [key, value] : read.tags) {
    if (spans::ShowsStoredTag(key, shown)) s.tags.push_back(textTag(key, value));
  }
  for (auto& tag : shown) {
    s.tags.push_back(
        KeyValue{std::string(tag.tag->key), typeName(tag.tag->type), std::move(tag.value)});
  }
  return row;
}

}  // namespace

platform::Result<std::vector<std::string>> ReshapeNames(const std::string& body) {
  auto rows = sqlRows(body);
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> out;
  for (const auto& row : *rows) {
    std::string name = text(row.empty() ? nullptr : &row[0]);
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

platform::Result<std::vector<Operation>> ReshapeOperations(const std::string& body) {
  auto rows = sqlRows(body);
  if (!rows) return std::unexpected(rows.error());
  std::vector<Operation> out;
  for (const auto& row : *rows) {
    if (row.size() < 2) continue;
    Operation op{
        text(&row[0]),
        std::string(spans::KindStored(text(&row[1])).transform(spans::KindName).value_or(""))};
    if (!op.name.empty()) out.push_back(std::move(op));
  }
  return out;
}

platform::Result<std::vector<Dependency>> ReshapeDependencies(const std::string& body) {
  auto rows = sqlRows(body);
  if (!rows) return std::unexpected(rows.error());
  std::vector<Dependency> out;
  for (const auto& row : *rows) {
    if (row.size() < 3) continue;
    Dependency d{text(&row[0]), text(&row[1]), whole(&row[2]).value_or(0)};
    if (!d.parent.empty() && !d.child.empty()) out.push_back(std::move(d));
  }
  return out;
}

platform::Result<std::vector<Trace>> ReshapeTraces(const std::string& body,
                                                   const std::vector<std::string>* order) {
  auto batches = platform::json::DecodeReply<std::vector<ScanBatch>>(body);
  if (!batches) return std::unexpected(batches.error());

  std::vector<std::pair<std::string, std::vector<Row>>> traces;
  std::unordered_map<std::string, size_t> traceAt;
  if (order) {
    for (const auto& id : *order) {
      if (traceAt.emplace(id, traces.size()).second) traces.emplace_back(id, std::vector<Row>{});
    }
  }
  for (const auto& batch : *batches) {
    std::unordered_map<std::string, size_t> at;
    for (size_t i = 0; i < batch.columns.size(); ++i) at.emplace(batch.columns[i], i);
    for (const auto& event : batch.events) {
      Row row = spanOf(event, at);
      auto it = traceAt.find(row.span.traceID);
      if (it == traceAt.end()) {
        if (order) continue;
        it = traceAt.emplace(row.span.traceID, traces.size()).first;
        traces.emplace_back(row.span.traceID, std::vector<Row>{});
      }
      traces[it->second].second.push_back(std::move(row));
    }
  }

  std::vector<Trace> out;
  for (auto& [id, rows] : traces) {
    if (rows.empty()) continue;
    std::ranges::sort(rows, [](const Row& a, const Row& b) {
      return std::tie(a.span.startTime, a.span.spanID) < std::tie(b.span.startTime, b.span.spanID);
    });
    Trace trace;
    trace.traceID = id;
    // One process per service, numbered in the order the services first appear.
    std::unordered_map<std::string, std::string> processOf;
    for (auto& row : rows) {
      auto [it, added] = processOf.emplace(row.serviceName, "");
      if (added) {
        it->second = "p" + std::to_string(processOf.size());
        trace.processes[it->second] = Process{row.serviceName, {}};
      }
      row.span.processID = it->second;
      trace.spans.push_back(std::move(row.span));
    }
    out.push_back(std::move(trace));
  }
  return out;
}

}  // namespace jaeger
