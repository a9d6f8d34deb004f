/*
 * Converts stored span records into the OTLP trace model and writes that model as protobuf or
 * JSON. TraceOf groups the records by service and has spanOf build each span; the four encoders
 * then walk the same Trace, so both formats show the same spans, links and attributes. Ids are
 * fixed-width raw bytes from IdBytes onwards, and the JSON side turns them into base64. In both
 * writers each begin needs its matching end, in nesting order.
 */
#include "tempo/otlp.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "platform/json/writer.h"
#include "platform/protobuf/writer.h"
#include "spans/errors.h"
#include "spans/kinds.h"
#include "spans/view_tags.h"

namespace tempo::otlp {

namespace {

// Takes either letter case; -1 marks a character that is no hex digit, which IdBytes uses to
// choose how it reads an id.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A stored text that KindStored does not recognise becomes Unspecified, which both writers then
// leave out.
SpanKind kindOf(std::string_view stored) {
  auto kind = spans::KindStored(stored);
  if (!kind) return SpanKind::Unspecified;
  switch (*kind) {
    case spans::SpanKind::Internal:
      return SpanKind::Internal;
    case spans::SpanKind::Server:
      return SpanKind::Server;
    case spans::SpanKind::Client:
      return SpanKind::Client;
    case spans::SpanKind::Producer:
      return SpanKind::Producer;
    case spans::SpanKind::Consumer:
      return SpanKind::Consumer;
  }
  return SpanKind::Unspecified;
}

// Gives the tag the type declared for it where the JSON value agrees. A Bool tag with another
// value becomes false; an Int64 tag holding the text "200" falls through and stays the string
// "200"; a value that fits neither way becomes an empty string.
AnyValue valueOf(const spans::ShownTag& tag) {
  const auto& v = tag.value;
  switch (tag.tag->type) {
    case spans::TagType::Bool:
      return v.kind() == platform::json::Value::Kind::Bool ? AnyValue(v.asBool()) : AnyValue(false);
    case spans::TagType::Int64:
      if (v.kind() == platform::json::Value::Kind::Number) {
        return AnyValue(static_cast<int64_t>(v.asNumber().value));
      }
      break;
    case spans::TagType::String:
      break;
  }
  return v.kind() == platform::json::Value::Kind::String ? AnyValue(v.asString())
                                                         : AnyValue(std::string());
}

Span spanOf(const spans::SpanRecord& r) {
  Span s;
  s.traceId = IdBytes(r.traceId, 16);
  s.spanId = IdBytes(r.spanId, 8);
  s.name = r.name;
  s.kind = kindOf(r.kind);
  // Druid keeps the start in milliseconds; the end is that start plus the stored duration.
  s.startTimeUnixNano = static_cast<uint64_t>(r.startMillis) * 1'000'000;
  // A negative duration counts as zero, so the end does not precede the start. A start of 1000 ms
  // with 2,500,000 ns gives 1,000,000,000 and 1,002,500,000.
  s.endTimeUnixNano =
      s.startTimeUnixNano + static_cast<uint64_t>(std::max<int64_t>(0, r.durationNanos));
  // The first CHILD_OF reference becomes the parent; later ones and other reference types become
  // links. The emptiness test works as the "already set" mark because IdBytes returns 8 bytes
  // whatever the text. A link without a trace id points into the span's own trace.
  for (const auto& ref : r.references) {
    if (ref.refType == "CHILD_OF" && s.parentSpanId.empty()) {
      s.parentSpanId = IdBytes(ref.spanId, 8);
    } else {
      s.links.push_back(
          Link{IdBytes(ref.traceId.empty() ? r.traceId : ref.traceId, 16), IdBytes(ref.spanId, 8)});
    }
  }
  // Otherwise the status stays as the model initialises it; Ok is not assigned here.
  if (spans::IsErrorSpan(r.statusCode, r.tags)) s.statusCode = StatusCode::Error;
  spans::ReadSpan read{r.kind, r.statusCode, r.externalHttpUrl, r.tags};
  // As the trace view shows them: the stored tags, less those a tag built from the columns
  // replaces, then those, typed.
  auto shown = spans::ShownViewTags(read);
  for (const auto& [key, value] : r.tags) {
    if (spans::ShowsStoredTag(key, shown)) s.attributes.push_back(KeyValue{key, AnyValue(value)});
  }
  for (const auto& tag : shown) {
    s.attributes.push_back(KeyValue{std::string(tag.tag->key), valueOf(tag)});
  }
  return s;
}

// --- protobuf --------------------------------------------------------------------------------

using platform::protobuf::Writer;

// The numbers are the AnyValue field numbers of the OTLP schema, and a reader tells the type by
// them alone, so they must not be changed.
void writeAnyValue(Writer& w, uint32_t field, const AnyValue& value) {
  w.begin(field);
  // A oneof member is written even when it holds its type's zero: it says which member is set.
  if (auto* s = std::get_if<std::string>(&value)) {
    w.bytes(1, *s);
  } else if (auto* b = std::get_if<bool>(&value)) {
    w.boolean(2, *b);
  } else if (auto* i = std::get_if<int64_t>(&value)) {
    w.int64(3, *i);
  } else if (auto* d = std::get_if<double>(&value)) {
    w.float64(4, *d);
  }
  w.end();
}

void writeKeyValue(Writer& w, uint32_t field, const KeyValue& kv) {
  w.begin(field);
  w.bytes(1, kv.key);
  writeAnyValue(w, 2, kv.value);
  w.end();
}

// Writes one span as an entry of the repeated field 2 of the enclosing ScopeSpans, so it must be
// called while that message is open. Fields at their default are mostly skipped, as a proto3
// reader fills in the same value; ids and times are written regardless.
void writeSpan(Writer& w, const Span& s) {
  w.begin(2);  // ScopeSpans.spans
  w.bytes(1, s.traceId);
  w.bytes(2, s.spanId);
  if (!s.parentSpanId.empty()) w.bytes(4, s.parentSpanId);
  if (!s.name.empty()) w.bytes(5, s.name);
  if (s.kind != SpanKind::Unspecified) w.varint(6, static_cast<uint64_t>(s.kind));
  // The schema declares both times as fixed64, so a varint here would have the wrong wire type.
  w.fixed64(7, s.startTimeUnixNano);
  w.fixed64(8, s.endTimeUnixNano);
  for (const auto& kv : s.attributes) writeKeyValue(w, 9, kv);
  for (const auto& link : s.links) {
    w.begin(13);
    w.bytes(1, link.traceId);
    w.bytes(2, link.spanId);
    w.end();
  }
  // Always present, even empty: a reader that meets a span without one drops it.
  w.begin(15);
  if (!s.statusMessage.empty()) w.bytes(2, s.statusMessage);
  if (s.statusCode != StatusCode::Unset) w.varint(3, static_cast<uint64_t>(s.statusCode));
  // Closes the status; the next end closes the span.
  w.end();
  w.end();
}

// Puts the spans of one resource into a single ScopeSpans. The resource is closed before the scope
// spans open, as the two are siblings.
void writeResourceSpans(Writer& w, uint32_t field, const ResourceSpans& rs) {
  w.begin(field);
  w.begin(1);  // resource
  for (const auto& kv : rs.resourceAttributes) writeKeyValue(w, 1, kv);
  w.end();
  w.begin(2);  // scope_spans
  w.begin(1);  // scope: present, empty
  w.end();
  for (const auto& span : rs.spans) writeSpan(w, span);
  w.end();
  w.end();
}

// Opens no message of its own. That lets it write at the top level for EncodeTracesData and inside
// field 1 for EncodeTraceByIdResponse.
void writeTracesData(Writer& w, const Trace& trace) {
  for (const auto& rs : trace.resourceSpans) writeResourceSpans(w, 1, rs);
}

// --- JSON ------------------------------------------------------------------------------------

using JsonWriter = platform::json::Writer;

// Standard alphabet with padding. A 16-byte trace id gives 24 characters ending in "==", an 8-byte
// span id 12 ending in "=".
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Adding to i rather than subtracting from the size avoids unsigned wrap-around for inputs
  // shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to uint8_t matter where char is signed: a byte of 0x80 or more would otherwise be
    // sign-extended and spoil the bits above it.
    uint32_t n = (static_cast<uint8_t>(bytes[i]) << 16) |
                 (static_cast<uint8_t>(bytes[i + 1]) << 8) | static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One byte left: its 8 bits fill two characters, and two padding signs complete the group of
  // four.
  if (i + 1 == bytes.size()) {
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    // Two bytes left: 16 bits fill three characters, the last with two zero bits at its low end.
    uint32_t n = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// Protobuf's JSON form writes an enum as its value's name, so these texts are part of the format.
std::string_view kindName(SpanKind kind) {
  switch (kind) {
    case SpanKind::Unspecified:
      return "SPAN_KIND_UNSPECIFIED";
    case SpanKind::Internal:
      return "SPAN_KIND_INTERNAL";
    case SpanKind::Server:
      return "SPAN_KIND_SERVER";
    case SpanKind::Client:
      return "SPAN_KIND_CLIENT";
    case SpanKind::Producer:
      return "SPAN_KIND_PRODUCER";
    case SpanKind::Consumer:
      return "SPAN_KIND_CONSUMER";
  }
  return "SPAN_KIND_UNSPECIFIED";
}

std::string_view statusName(StatusCode code) {
  switch (code) {
    case StatusCode::Unset:
      return "STATUS_CODE_UNSET";
    case StatusCode::Ok:
      return "STATUS_CODE_OK";
    case StatusCode::Error:
      return "STATUS_CODE_ERROR";
  }
  return "STATUS_CODE_UNSET";
}

// The object holds one key, and that key tells the reader the type, as the field number does in
// protobuf.
void jsonAnyValue(JsonWriter& w, const AnyValue& value) {
  w.beginObject();
  if (auto* s = std::get_if<std::string>(&value)) {
    w.key("stringValue");
    w.string(*s);
  } else if (auto* b = std::get_if<bool>(&value)) {
    w.key("boolValue");
    w.boolean(*b);
  } else if (auto* i = std::get_if<int64_t>(&value)) {
    w.key("intValue");
    w.string(std::to_string(*i));  // 64 bits: a text
  } else if (auto* d = std::get_if<double>(&value)) {
    w.key("doubleValue");
    w.number(*d);
  }
  w.endObject();
}

// Attributes are an array of key and value objects rather than one object, so their order is kept
// and a repeated key would survive.
void jsonKeyValues(JsonWriter& w, const std::vector<KeyValue>& kvs) {
  w.beginArray();
  for (const auto& kv : kvs) {
    w.beginObject();
    w.key("key");
    w.string(kv.key);
    w.key("value");
    jsonAnyValue(w, kv.value);
    w.endObject();
  }
  w.endArray();
}

// Mirrors writeSpan with the same model, but leaves out times of zero as well as the empty fields.
void jsonSpan(JsonWriter& w, const Span& s) {
  w.beginObject();
  w.key("traceId");
  w.string(base64(s.traceId));
  w.key("spanId");
  w.string(base64(s.spanId));
  if (!s.parentSpanId.empty()) {
    w.key("parentSpanId");
    w.string(base64(s.parentSpanId));
  }
  if (!s.name.empty()) {
    w.key("name");
    w.string(s.name);
  }
  if (s.kind != SpanKind::Unspecified) {
    w.key("kind");
    w.string(kindName(s.kind));
  }
  if (s.startTimeUnixNano != 0) {
    w.key("startTimeUnixNano");
    // A nanosecond time exceeds 2^53, beyond which a JSON reader using doubles loses digits, so it
    // travels as text.
    w.string(std::to_string(s.startTimeUnixNano));
  }
  if (s.endTimeUnixNano != 0) {
    w.key("endTimeUnixNano");
    w.string(std::to_string(s.endTimeUnixNano));
  }
  if (!s.attributes.empty()) {
    w.key("attributes");
    jsonKeyValues(w, s.attributes);
  }
  if (!s.links.empty()) {
    w.key("links");
    w.beginArray();
    for (const auto& link : s.links) {
      w.beginObject();
      w.key("traceId");
      w.string(base64(link.traceId));
      w.key("spanId");
      w.string(base64(link.spanId));
      w.endObject();
    }
    w.endArray();
  }
  // Written even when it has nothing to say, as an empty object, matching the protobuf form.
  w.key("status");
  w.beginObject();
  if (!s.statusMessage.empty()) {
    w.key("message");
    w.string(s.statusMessage);
  }
  if (s.statusCode != StatusCode::Unset) {
    w.key("code");
    w.string(statusName(s.statusCode));
  }
  w.endObject();
  w.endObject();
}

// Writes only the array; the caller writes the key before it, "batches" in one reply and
// "resourceSpans" in the other.
void jsonResourceSpansList(JsonWriter& w, const Trace& trace) {
  w.beginArray();
  for (const auto& rs : trace.resourceSpans) {
    w.beginObject();
    w.key("resource");
    w.beginObject();
    w.key("attributes");
    jsonKeyValues(w, rs.resourceAttributes);
    w.endObject();
    w.key("scopeSpans");
    w.beginArray();
    w.beginObject();
    w.key("scope");
    w.beginObject();
    w.endObject();
    w.key("spans");
    w.beginArray();
    for (const auto& span : rs.spans) jsonSpan(w, span);
    w.endArray();
    w.endObject();
    w.endArray();
    w.endObject();
  }
  w.endArray();
}

}  // namespace

// Returns exactly `width` bytes, right-aligned with zeros in front. Hex text of up to 2 * width
// digits is decoded; other text, including hex that is too long, keeps its last `width` characters
// as raw bytes. "span-1" at width 8 becomes two zero bytes and the six characters; an empty id
// becomes all zeros.
std::string IdBytes(std::string_view hex, size_t width) {
  std::string out(width, '\0');
  bool isHex = !hex.empty() && hex.size() <= 2 * width;
  for (char c : hex) isHex = isHex && hexDigit(c) >= 0;
  if (!isHex) {
    std::string_view tail = hex.size() > width ? hex.substr(hex.size() - width) : hex;
    out.replace(width - tail.size(), tail.size(), tail);
    return out;
  }
  // From the last digit backwards: an odd count leaves the first byte's high half zero.
  size_t byte = width;
  // The index drops inside the body, twice per byte while digits remain. "abc" at width 8 first
  // gives 0xbc in the last byte, then 0x0a before it.
  for (size_t i = hex.size(); i > 0;) {
    int low = hexDigit(hex[--i]);
    int high = i > 0 ? hexDigit(hex[--i]) : 0;
    out[--byte] = static_cast<char>((high << 4) | low);
  }
  return out;
}

// Resources appear in the order their service is first met, and spans keep the record order within
// each. Records of services a, b, a give two resources, with two spans and one.
Trace TraceOf(const std::vector<spans::SpanRecord>& records) {
  Trace trace;
  std::unordered_map<std::string, size_t> resourceOf;
  for (const auto& record : records) {
    // The map holds an index, not a pointer, because push_back may move the resources. The size
    // passed in is the index the new entry will get; if the name is already known, emplace leaves
    // the old one.
    auto [it, added] = resourceOf.emplace(record.serviceName, trace.resourceSpans.size());
    if (added) {
      trace.resourceSpans.push_back(
          ResourceSpans{{KeyValue{"service.name", AnyValue(record.serviceName)}}, {}});
    }
    trace.resourceSpans[it->second].spans.push_back(spanOf(record));
  }
  return trace;
}

std::string EncodeTracesData(const Trace& trace) {
  Writer w;
  writeTracesData(w, trace);
  return w.take();
}

// The trace is wrapped in field 1 here, unlike in EncodeTracesData. Status and message are written
// only for a partial reply, so a message given with a whole one is dropped.
std::string EncodeTraceByIdResponse(const Trace& trace, bool partial, std::string_view message) {
  Writer w;
  w.begin(1);
  writeTracesData(w, trace);
  w.end();
  if (partial) {
    w.varint(3, 1);
    if (!message.empty()) w.bytes(4, message);
  }
  return w.take();
}

// A trace without resources gives "{}", with no "batches" key.
std::string TraceJsonV1(const Trace& trace) {
  JsonWriter w;
  w.beginObject();
  if (!trace.resourceSpans.empty()) {
    w.key("batches");
    jsonResourceSpansList(w, trace);
  }
  w.endObject();
  return w.take();
}

// The "trace" object is present even when it is empty, and the status keys stand beside it, not
// inside.
std::string TraceJsonV2(const Trace& trace, bool partial, std::string_view message) {
  JsonWriter w;
  w.beginObject();
  w.key("trace");
  w.beginObject();
  if (!trace.resourceSpans.empty()) {
    w.key("resourceSpans");
    jsonResourceSpansList(w, trace);
  }
  w.endObject();
  if (partial) {
    w.key("status");
    w.string("PARTIAL");
    if (!message.empty()) {
      w.key("message");
      w.string(message);
    }
  }
  w.endObject();
  return w.take();
}

}  // namespace tempo::otlp
