/*
 * Turns Druid reply bodies into the records the /jaeger routes answer with. SQL replies go through
 * sqlRows, and each reshaper then picks cells by position, so the column order of the SELECT lists
 * must not change without it. Scan replies are read by spans::ReadScanRecords and moved, trace by
 * trace, through TracesOf and spanOf. A failed decode goes back as the error, while a row that is
 * short or lacks a needed text is skipped.
 */
#include "jaeger/span_model.h"

#include <cmath>
#include <unordered_map>
#include <utility>

#include "spans/kinds.h"
#include "spans/view_tags.h"

namespace jaeger {

namespace {

using platform::json::Value;
using Kind = Value::Kind;
using Rows = std::vector<std::vector<Value>>;

platform::Result<Rows> sqlRows(const std::string& body) {
  auto rows = platform::json::DecodeReply<Rows>(body);
  // Every statement asks for the header row, which is never data.
  if (rows && !rows->empty()) rows->erase(rows->begin());
  return rows;
}

// A missing cell or one of another kind, such as a JSON null, reads as "", which the reshapers
// take for absent.
std::string text(const Value* v) {
  return v && v->kind() == Kind::String ? v->asString() : std::string();
}

std::optional<int64_t> whole(const Value* v) {
  if (!v || v->kind() != Kind::Number) return std::nullopt;
  // Rounds to the nearest whole number: 41.9999 gives 42, where a plain cast would give 41.
  return static_cast<int64_t>(std::llround(v->asNumber().value));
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

// Moves the texts out of `r`, so the record is spent afterwards. processID stays empty for
// TracesOf to fill, since numbering needs the whole trace.
Span spanOf(spans::SpanRecord& r) {
  Span s;
  s.traceID = std::move(r.traceId);
  s.spanID = std::move(r.spanId);
  s.operationName = std::move(r.name);
  s.startTime = r.startMillis * 1000;
  // Whole division drops the remainder: 1,999 ns shows as 1 microsecond, and 999 ns as 0.
  s.duration = r.durationNanos / 1000;
  for (auto& ref : r.references) {
    s.references.push_back(
        Reference{std::move(ref.refType), std::move(ref.traceId), std::move(ref.spanId)});
  }

  spans::ReadSpan read;
  read.kind = std::move(r.kind);
  read.statusCode = r.statusCode;
  read.externalHttpUrl = std::move(r.externalHttpUrl);
  read.tags = std::move(r.tags);
  // The stored tags first, less those a tag built from the columns replaces, then those.
  auto shown = spans::ShownViewTags(read);
  // Stored tags go out as "string" even when the text looks like a number.
  for (auto& [key, value] : read.tags) {
    if (spans::ShowsStoredTag(key, shown)) s.tags.push_back(textTag(key, value));
  }
  // This loop moves the values out of `shown`, so it has to follow the one above, which still
  // consults it.
  for (auto& tag : shown) {
    s.tags.push_back(
        KeyValue{std::string(tag.tag->key), typeName(tag.tag->type), std::move(tag.value)});
  }
  return s;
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
    // A stored kind that is not recognised gives an empty spanKind; the operation itself is kept.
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
    // A count that is not a number becomes 0 and the edge stays; only a missing parent or child
    // drops it.
    Dependency d{text(&row[0]), text(&row[1]), whole(&row[2]).value_or(0)};
    if (!d.parent.empty() && !d.child.empty()) out.push_back(std::move(d));
  }
  return out;
}

std::vector<Trace> TracesOf(spans::ScanRecords records) {
  std::vector<Trace> out;
  for (auto& read : records.traces) {
    Trace trace;
    trace.traceID = std::move(read.traceId);
    // One process per service, numbered in the order the services first appear.
    std::unordered_map<std::string, std::string> processOf;
    for (auto& record : read.spans) {
      // For a known service emplace changes nothing and returns its entry. A new one is numbered
      // after insertion, when the size already includes it: spans of cart, pay, cart get p1, p2,
      // p1.
      auto [it, added] = processOf.emplace(record.serviceName, "");
      if (added) {
        it->second = "p" + std::to_string(processOf.size());
        trace.processes[it->second] = Process{record.serviceName, {}};
      }
      Span span = spanOf(record);
      span.processID = it->second;
      trace.spans.push_back(std::move(span));
    }
    out.push_back(std::move(trace));
  }
  return out;
}

platform::Result<std::vector<Trace>> ReshapeTraces(const std::string& body,
                                                   const std::vector<std::string>* order) {
  auto records = spans::ReadScanRecords(body, order);
  if (!records) return std::unexpected(records.error());
  return TracesOf(std::move(*records));
}

}  // namespace jaeger
