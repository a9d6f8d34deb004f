// The reading of a compactedList scan reply (the columns of trace_scan.h) into span records that
// belong to no API: the columns as read, the stored tags as key and value pairs, the references
// parsed from their stored JSON text. Each API family maps these records to its own model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "spans/errors.h"

namespace spans {

struct SpanReference {
  std::string refType;  // CHILD_OF or FOLLOWS_FROM
  std::string traceId;
  std::string spanId;
};

struct SpanRecord {
  std::string traceId;
  std::string spanId;
  std::string serviceName;
  std::string name;
  std::string kind;         // the stored `Kind` text (see kinds.h)
  int64_t startMillis = 0;  // Druid keeps milliseconds
  int64_t durationNanos = 0;
  StoredTags tags;  // in their stored order
  std::vector<SpanReference> references;
  std::optional<int64_t> statusCode;  // none when the column is null
  std::string externalHttpUrl;
};

struct TraceRecords {
  std::string traceId;
  std::vector<SpanRecord> spans;  // by start, then span id
};

struct ScanRecords {
  std::vector<TraceRecords> traces;
  // Every row the reply held, those of traces left out included: at the scan's limit, traces
  // may have lost spans.
  int64_t rowsRead = 0;
};

// The spans of a compactedList scan reply, grouped into traces: in the order of `order` when it
// is given (ids without spans are left out, spans of other ids dropped), else in the order their
// first span came.
platform::Result<ScanRecords> ReadScanRecords(const std::string& body,
                                              const std::vector<std::string>* order = nullptr);

// A stored `References` text: a JSON array of {"refType", "traceId", "spanId"} (the keys in any
// letter case). An entry without a type is a child's; text that does not read so, and entries
// without a span id or with another type, give no reference; one without a trace id is of
// `traceId`.
std::vector<SpanReference> ParseReferences(const std::string& stored, const std::string& traceId);

}  // namespace spans
