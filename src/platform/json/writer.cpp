// The writer: compact or indented output of values, records and pre-written rows.
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/json/internal.h"
#include "platform/json/json.h"

namespace platform::json {

using internal::AppendShortest;

void Writer::newline() {
  if (indent_ == 0) return;
  out_ += '\n';
  out_.append(static_cast<size_t>(indent_) * stack_.size(), ' ');
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!stack_.empty()) {
    Level& top = stack_.back();
    if (top.count > 0) out_ += ',';
    ++top.count;
    newline();
  }
}

void Writer::beginObject() {
  beforeValue();
  out_ += '{';
  stack_.push_back({true, 0});
}

void Writer::endObject() {
  bool any = stack_.back().count > 0;
  stack_.pop_back();
  if (any) newline();
  out_ += '}';
}

void Writer::beginArray() {
  beforeValue();
  out_ += '[';
  stack_.push_back({false, 0});
}

void Writer::endArray() {
  bool any = stack_.back().count > 0;
  stack_.pop_back();
  if (any) newline();
  out_ += ']';
}

void Writer::key(std::string_view k) {
  startKey();
  AppendEscaped(out_, k);
  endKey();
}

void Writer::startKey() {
  Level& top = stack_.back();
  if (top.count > 0) out_ += ',';
  ++top.count;
  newline();
}

void Writer::endKey() {
  out_ += ':';
  if (indent_ != 0) out_ += ' ';
  afterKey_ = true;
}

void Writer::string(std::string_view s) {
  beforeValue();
  AppendEscaped(out_, s);
}

void Writer::integer(int64_t i) {
  beforeValue();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, end);
}

void Writer::number(double d) {
  beforeValue();
  AppendShortest(out_, d);
}

void Writer::number(float f) {
  beforeValue();
  AppendShortest(out_, f);
}

void Writer::boolean(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
}

void Writer::null() {
  beforeValue();
  out_ += "null";
}

void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      null();
      break;
    case Value::Kind::Bool:
      boolean(v.asBool());
      break;
    case Value::Kind::Number:
      number(v.asNumber().value);
      break;
    case Value::Kind::String:
      string(v.asString());
      break;
    case Value::Kind::Array:
      beginArray();
      for (const auto& e : v.asArray()) value(e);
      endArray();
      break;
    case Value::Kind::Object:
      beginObject();
      for (const auto& [k, e] : v.asObject()) {
        key(k);
        value(e);
      }
      endObject();
      break;
  }
}

void Writer::raw(std::string_view compactJson) {
  if (indent_ == 0) {
    beforeValue();
    out_.append(compactJson);
    return;
  }
  // Laid out from the text rather than from values read back from it: reading would turn the
  // \ufffd that stands for an invalid byte into the character itself.
  Reader r(compactJson);
  if (!r.relayoutValue(*this)) null();  // not reached: the text is this writer's own output
}

void Writer::rawKey(std::string_view quoted) {
  startKey();
  out_.append(quoted);
  endKey();
}

void Writer::rawScalar(std::string_view text) {
  beforeValue();
  out_.append(text);
}

}  // namespace platform::json
