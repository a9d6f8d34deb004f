// Traces in OpenTelemetry's data model (OTLP), as the /tempo routes answer them: the records,
// their building from the neutral span records of spans/span_rows.h, and their two encodings,
// protobuf (OTLP's field numbers, written with platform::protobuf) and that API's JSON (Go's
// protobuf JSON: ids in base64, enums by name, 64-bit numbers as texts, zero values left out).
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "spans/span_rows.h"

namespace tempo::otlp {

// OTLP's numbering.
enum class SpanKind : int { Unspecified = 0, Internal, Server, Client, Producer, Consumer };
enum class StatusCode : int { Unset = 0, Ok = 1, Error = 2 };

// A string, bool, int64 or double AnyValue.
using AnyValue = std::variant<std::string, bool, int64_t, double>;

struct KeyValue {
  std::string key;
  AnyValue value;
};

struct Link {
  std::string traceId;  // 16 raw bytes
  std::string spanId;   // 8 raw bytes
};

struct Span {
  std::string traceId;       // 16 raw bytes
  std::string spanId;        // 8 raw bytes
  std::string parentSpanId;  // 8 raw bytes; empty for a root
  std::string name;
  SpanKind kind = SpanKind::Unspecified;
  uint64_t startTimeUnixNano = 0;
  uint64_t endTimeUnixNano = 0;
  std::vector<KeyValue> attributes;
  std::vector<Link> links;
  StatusCode statusCode = StatusCode::Unset;
  std::string statusMessage;
};

// One service's spans: its resource carries `service.name`, its one scope is empty.
struct ResourceSpans {
  std::vector<KeyValue> resourceAttributes;
  std::vector<Span> spans;
};

struct Trace {
  std::vector<ResourceSpans> resourceSpans;
};

// The raw bytes of a hex id, left-padded with zero bytes to `width` bytes (16 for a trace, 8 for
// a span). A stored id that is not hex, or too long, keeps its last `width` bytes of text
// instead, so that it still names its span within the trace.
std::string IdBytes(std::string_view hex, size_t width);

// One trace of the records: one resource per service, in the order the services first appear,
// the spans in the records' order. A span's first CHILD_OF reference is its parent, every other
// reference a link; its kind comes from the stored `Kind`, its status from the error definition
// (errors.h); its attributes are the stored tags as strings, then the typed tags the trace view
// builds from columns (view_tags.h).
Trace TraceOf(const std::vector<spans::SpanRecord>& records);

// protobuf `TracesData` (field 1, repeated ResourceSpans): the body of the v1 route.
std::string EncodeTracesData(const Trace& trace);
// protobuf `TraceByIDResponse`: the trace as field 1, present even when it holds nothing (a
// reader takes its absence for a broken reply, its emptiness for "not found"), and when
// `partial`, status PARTIAL (3) with `message` (4).
std::string EncodeTraceByIdResponse(const Trace& trace, bool partial, std::string_view message);

// The JSON forms: v1 `{"batches":[…]}`; v2 `{"trace":{"resourceSpans":[…]}}` with `status` and
// `message` when partial.
std::string TraceJsonV1(const Trace& trace);
std::string TraceJsonV2(const Trace& trace, bool partial, std::string_view message);

}  // namespace tempo::otlp
