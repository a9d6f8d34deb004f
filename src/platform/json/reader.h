// The decoder's cursor over one JSON document. Only the decoder's templates (decode.h) and the
// JSON layer's own files use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace platform::json {

// A cursor over one JSON document, for the decoder: one value at a time, in document order.
// Once it meets text that is not JSON it stays failed and every call returns false.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // The kind of the value at the cursor (leading whitespace skipped); Null once failed.
  Value::Kind peek();
  bool readNull();
  bool readBool(bool& out);
  bool readString(std::string& out);
  // The number's text, checked against JSON's grammar.
  bool readNumber(std::string_view& literal);
  bool readValue(Value& out);
  bool skipValue();
  // Writes the value as Writer::value would write its tree, without building the tree.
  bool transcodeValue(Writer& w);
  // Writes the value, which is text in the writer's own compact form, in the writer's layout:
  // its keys, texts and numbers are copied as they stand, being in the writer's form already.
  bool relayoutValue(Writer& w);

  // enterArray/enterObject step over the opening bracket; nextElement/nextMember then tell
  // whether another element or member follows (reading the member's key), and step over the
  // closing bracket when none does.
  bool enterArray();
  bool nextElement();
  bool enterObject();
  bool nextMember(std::string& key);

  // Only whitespace left after the top-level value.
  bool atEnd();
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  bool fail(std::string_view what);
  void skipSpace();
  bool literal(std::string_view word);
  bool enter(char open);
  bool next(char close, bool& more);
  // The one traversal behind transcodeValue (texts decoded, numbers and texts written anew) and
  // relayoutValue (keys, texts and numbers copied as they stand).
  enum class Copy { Decoded, AsWritten };
  bool copyValue(Writer& w, Copy copy);

  std::string_view s_;
  size_t pos_ = 0;
  int depth_ = 0;
  // Per open container: whether an element was read, so a comma is expected before the next.
  std::vector<bool> started_;
  std::string error_;
  std::string scratch_;  // string text while transcoding
};

}  // namespace platform::json
