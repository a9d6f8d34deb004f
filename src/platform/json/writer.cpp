// The writer: compact or indented output of values, records and pre-written rows.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "platform/json/internal.h"
#include "platform/json/json.h"

namespace platform::json {

using internal::AppendShortest;

// The depth is read from stack_ at the moment of the call: with an indent of 2 and two open
// containers, a line starts with 4 blanks.
void Writer::newline() {
  if (indent_ == 0) return;
  const size_t blanks = static_cast<size_t>(indent_) * stack_.size();
  // Every line starts here, so this one test bounds the text; what follows is left out.
  if (out_.size() + 1 + blanks > stopPast_) {
    stopped_ = true;
    return;
  }
  out_ += '\n';
  out_.append(blanks, ' ');
}

// A value after a key adds no comma and no count, as startKey has done both for the whole member.
// With nothing open, nothing is written.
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

void Writer::open(bool object) {
  if (stopped_) return;
  if (refusing()) {
    ++refused_;
    return;
  }
  beforeValue();
  // Tested after beforeValue, so that the null standing in for a container too deep still gets its
  // comma or follows its key.
  if (stack_.size() >= kMaxDepth) {
    out_ += "null";
    // Counts this container, which is never pushed on stack_. With one list nested inside it,
    // refused_ runs 1, 2, 1, 0, and the close that brings it back to 0 leaves stack_ alone.
    refused_ = 1;
    failed_ = true;
    return;
  }
  out_ += object ? '{' : '[';
  stack_.push_back({object, 0});
}

void Writer::close(char bracket) {
  if (stopped_) return;
  if (refusing()) {
    --refused_;
    return;
  }
  // Read before the pop discards it: an empty container closes on its own line, as []. The newline
  // comes after the pop, so the bracket is indented one level less than the elements.
  bool any = stack_.back().count > 0;
  stack_.pop_back();
  if (any) newline();
  out_ += bracket;
}

void Writer::beginObject() { open(true); }
void Writer::endObject() { close('}'); }
void Writer::beginArray() { open(false); }
void Writer::endArray() { close(']'); }

void Writer::key(std::string_view k) {
  if (refusing()) return;
  startKey();
  AppendEscaped(out_, k);
  endKey();
}

// Needs an open object, since it takes the top of stack_ unchecked.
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
  if (refusing()) return;
  beforeValue();
  AppendEscaped(out_, s);
}

void Writer::integer(int64_t i) {
  if (refusing()) return;
  beforeValue();
  // The longest int64_t, -9223372036854775808, has 20 characters, so the conversion cannot run out
  // of room and ec goes unread.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, end);
}

void Writer::number(double d) {
  if (refusing()) return;
  beforeValue();
  AppendShortest(out_, d);
}

void Writer::number(float f) {
  if (refusing()) return;
  beforeValue();
  AppendShortest(out_, f);
}

void Writer::boolean(bool b) {
  if (refusing()) return;
  beforeValue();
  out_ += b ? "true" : "false";
}

void Writer::null() {
  if (refusing()) return;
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
      // Only the children are skipped; beginArray and endArray still run as a pair, which keeps
      // refused_ balanced.
      if (!refusing()) {
        for (const auto& e : v.asArray()) value(e);
      }
      endArray();
      break;
    case Value::Kind::Object:
      beginObject();
      if (!refusing()) {
        for (const auto& [k, e] : v.asObject()) {
          key(k);
          value(e);
        }
      }
      endObject();
      break;
  }
}

void Writer::raw(std::string_view compactJson) {
  if (refusing()) return;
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

RawRows::RawRows(RawRows&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

RawRows& RawRows::operator=(const RawRows& other) {
  if (this != &other) assign(other.text());
  return *this;
}

// The block held here until now passes to other, whose destructor frees it.
RawRows& RawRows::operator=(RawRows&& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  return *this;
}

RawRows::~RawRows() { std::free(data_); }

// The copy is finished before adopt frees the old block, so text may view this object's own bytes,
// and a failed allocation leaves the old rows intact. An empty text still asks for 1 byte, so a
// null block can only mean failure.
void RawRows::assign(std::string_view text) {
  char* block = static_cast<char*>(std::malloc(text.empty() ? 1 : text.size()));
  if (block == nullptr) throw std::bad_alloc();
  std::memcpy(block, text.data(), text.size());
  adopt(block, text.size());
}

// Takes ownership of block, which must come from malloc or realloc because it is released with
// free.
void RawRows::adopt(char* block, size_t size) {
  std::free(data_);
  data_ = block;
  size_ = size;
}

// The key arrives with its quotes and escapes in place and is copied unchanged, where key would
// escape it again.
void Writer::rawKey(std::string_view quoted) {
  if (refusing()) return;
  startKey();
  out_.append(quoted);
  endKey();
}

void Writer::rawScalar(std::string_view text) {
  if (refusing()) return;
  beforeValue();
  out_.append(text);
}

}  // namespace platform::json
