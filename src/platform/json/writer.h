// The JSON writer with the exact output rules of every body the service sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.h"

namespace platform::json {

// Writer. Compact when `indent` is 0; otherwise every member and element on its own line,
// indented by `indent` blanks per level, a blank after each colon, empty containers as [] / {}.
// Text is escaped HTML-safely (<, >, & as \u003c, \u003e, \u0026; U+2028/U+2029 escaped) and
// invalid UTF-8 becomes U+FFFD. Numbers are written as ECMAScript's Number::toString writes them
// for the value's own width; a non-finite number is written as null.
//
// Nesting is limited as the reader limits it, so that no walk over a tree the writer is given
// goes deeper than a text the reader accepts. A container that would open deeper than kMaxDepth
// is written as null instead, and whatever is written into it is left out until it is closed;
// the writer is failed from then on. The text stays JSON, but it is not the whole value: a
// caller that sends it checks failed() (TryEncode does).

class Writer {
 public:
  static constexpr size_t kMaxDepth = 512;

  explicit Writer(int indent = 0) : indent_(indent) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view k);
  void string(std::string_view s);
  void integer(int64_t i);
  void number(double d);
  void number(float f);
  void boolean(bool b);
  void null();
  void value(const Value& v);
  // A value already in this writer's compact form (a RawList's text): copied as it stands, or
  // laid out again when indenting. Copied, its own nesting is not looked into (the reader that
  // took it bounded it); laid out, it counts as any other.
  void raw(std::string_view compactJson);
  // For that laying out: a key (quotes included) or a scalar in the writer's form already.
  void rawKey(std::string_view quoted);
  void rawScalar(std::string_view text);

  // A container was refused for its depth: the text lacks what it held.
  bool failed() const { return failed_; }
  // Inside a refused container, or stopped (below), where whatever is written is left out; a
  // walk over a tree skips the children rather than visit them for nothing.
  bool refusing() const { return refused_ > 0 || stopped_; }

  // Indenting only: the writer stops at the first line that would take the text past `bytes`,
  // and leaves out everything after it. A caller that wants the indented form only while it stays
  // that small learns so after writing that much at most (indentation grows with depth, so the
  // indented text of a deep tree is far longer than its compact one). 0: no limit.
  void stopPast(size_t bytes) { stopPast_ = bytes == 0 ? kNoLimit : bytes; }
  // The limit of stopPast was reached: the text is cut short, and not JSON.
  bool stopped() const { return stopped_; }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }
  // Room for a text of about this size, so that a big one is not copied while it grows.
  void reserve(size_t bytes) { out_.reserve(bytes); }
  // Empty again, keeping the room already taken.
  void clear() {
    out_.clear();
    stack_.clear();
    afterKey_ = false;
    refused_ = 0;
    failed_ = false;
    stopped_ = false;
  }

 private:
  void open(bool object);
  void close(char bracket);
  void beforeValue();
  void newline();
  void startKey();
  void endKey();

  std::string out_;
  int indent_;
  struct Level {
    bool object;
    int count;
  };
  std::vector<Level> stack_;
  bool afterKey_ = false;
  size_t refused_ = 0;  // containers open inside the refused one, itself included
  bool failed_ = false;
  static constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();
  size_t stopPast_ = kNoLimit;
  bool stopped_ = false;
};

// A JSON list kept as the text the writer gives it in compact form, for rows that pass through
// unread: as a tree of values they would take several times the size of their text. Decoding
// it accepts what a list of Values accepts (null leaves it empty); writing it gives the same
// bytes as writing that list.
struct RawList {
  std::string text = "[]";
};

// A JSON list whose elements are lists or null, kept as one text in the writer's compact form:
// the rows of a scan reply, which pass through unread, one text for all of them rather than one
// each. Decoding it accepts what a list of optional RawLists accepts, and writing it gives the
// same bytes as writing that list.
//
// The text lies in a block of malloc's, so that the reader writing it can grow it with realloc,
// which moves a big block's pages rather than copying them, and cut it to its size at the end.
class RawRows {
 public:
  RawRows() { assign("[]"); }
  RawRows(const RawRows& other) { assign(other.text()); }
  RawRows(RawRows&& other) noexcept;
  RawRows& operator=(const RawRows& other);
  RawRows& operator=(RawRows&& other) noexcept;
  ~RawRows();

  std::string_view text() const { return {data_, size_}; }
  void assign(std::string_view text);
  // Takes over a block of malloc's holding `size` bytes of text.
  void adopt(char* block, size_t size);

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
};

// The text forms used by the writer, exposed for the few places that need a number as text.
std::string FormatDouble(double d);  // ECMAScript form; "null" when not finite
std::string FormatFloat(float f);    // shortest text that reads back as the same float32
void AppendEscaped(std::string& out, std::string_view s);  // quoted JSON string

}  // namespace platform::json
