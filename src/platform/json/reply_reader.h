// The reader of broker replies: the decoder's cursor (Reader's interface) over the tokens that
// simdjson's first stage finds. Only the decoder's templates (decode.h) use it, through
// DecodeReply, which hands every text this reader does not take whole to Reader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace platform::json {

// Bytes past the end of a text that simdjson may read (SIMDJSON_PADDING). A string that keeps
// this much room past its end is read where it lies; any other is copied first.
inline constexpr size_t kReplyPadding = 64;

// simdjson indexes the text (UTF-8 checked, strings delimited, every structural character and
// the start of every scalar noted); this reader then walks that index with the grammar, the
// nesting limit and the number, string and literal rules of Reader, so that a text it accepts is
// one Reader accepts, read to the same values. It reports no error text: once it meets anything
// it does not take (a text simdjson refuses, text that is not JSON, nesting deeper than Reader
// allows) it stays failed, and the caller reads the text again with Reader, whose errors are the
// ones callers see.
//
// The index takes four bytes per token, so a big text is indexed a window at a time (kWindow
// bytes, cut before a comma outside every string): what the index holds is bounded whatever the
// text, and each thread's parser, sized for a window, serves every reply it reads.
class ReplyReader {
 public:
  // `window`: the bytes indexed at a time, kWindow but where a test makes them fewer.
  explicit ReplyReader(const std::string& text, size_t window = kWindow);
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  Value::Kind peek();
  bool readNull();
  bool readBool(bool& out);
  bool readString(std::string& out);
  bool readNumber(std::string_view& literal);
  bool readValue(Value& out);
  bool skipValue();
  // Sets `out` to the value as a compact Writer with nothing open writes its tree (what
  // Reader::transcodeValue gives), without building the tree and without the Writer: the text of
  // a RawList.
  bool readCompact(std::string& out);
  // The same for a RawRows, the list at the cursor, whose elements must be lists or null: most
  // of a scan reply's bytes, written straight where they end.
  bool readRows(RawRows& out);

  bool enterArray();
  bool nextElement();
  bool enterObject();
  bool nextMember(std::string& key);

  // No token left after the top-level value.
  bool atEnd();
  bool failed() const { return failed_; }

  static constexpr size_t kWindow = 256 * 1024;

 private:
  // Reader's limit: a text nested deeper is left to Reader, which reports it.
  static constexpr int kMaxDepth = 512;

  bool fail() {
    failed_ = true;
    return false;
  }
  // Whether a token is at the cursor, the next window indexed when this one is done.
  bool more() { return at_ != end_ || nextWindow(); }
  bool nextWindow();
  bool indexFrom(size_t from);
  enum class Indexed { Yes, CutInString, Refused };
  Indexed indexWindow(size_t from, size_t length);
  // The token at the cursor, which more() has made sure of.
  char head() const { return window_[*at_]; }
  std::string_view token() const;
  std::string_view takeToken();
  bool stringToken(std::string_view& quoted);
  bool enter(char open);
  bool next(char close, bool& another);
  bool key(std::string& out);
  bool rowValue();
  bool rowList();
  bool rowContainer();
  bool rowScalar();
  bool rowString();
  void rowEscaped(std::string_view s, size_t plain, bool inText);

  // The compact text readCompact and readRows write. Its room is made sure of per token rather
  // than per byte, and tokens are copied 32 bytes a step: the text they come from has room past
  // its end. A block of malloc's, grown with realloc, which moves a big block's pages rather than
  // copying them, so that a RawRows can take the text over where it was written.
  class Row {
   public:
    static constexpr size_t kStep = 32;
    Row() = default;
    Row(const Row&) = delete;
    Row& operator=(const Row&) = delete;
    ~Row() { std::free(data_); }
    void clear() { size_ = 0; }
    // Room for about this many bytes at once.
    void expect(size_t bytes);
    void put(char c) {
      reserve(1);
      data_[size_++] = c;
    }
    void appendFromText(std::string_view token) {
      reserve(token.size());
      for (size_t i = 0; i < token.size(); i += kStep) {
        std::memcpy(data_ + size_ + i, token.data() + i, kStep);
      }
      size_ += token.size();
    }
    void append(std::string_view s) {
      reserve(s.size());
      std::memcpy(data_ + size_, s.data(), s.size());
      size_ += s.size();
    }
    size_t size() const { return size_; }
    std::string_view view() const { return {data_, size_}; }
    // The block, cut to the text's size, for RawRows::adopt; the row is left without one.
    char* release();

   private:
    void reserve(size_t bytes) {
      if (size_ + bytes + kStep > capacity_) grow(size_ + bytes + kStep);
    }
    void grow(size_t bytes);
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
  };

  struct Index;  // simdjson's parsers, and the copy of a text without room past its end
  std::unique_ptr<Index> index_;
  const char* text_ = nullptr;
  size_t size_ = 0;
  size_t room_ = 0;  // bytes readable from text_, the room past its end included
  size_t windowBytes_;
  const char* window_ = nullptr;
  size_t windowSize_ = 0;
  size_t nextWindow_ = 0;          // where the next window starts; size_ when none is left
  const uint32_t* at_ = nullptr;   // the next token's offset in the window
  const uint32_t* end_ = nullptr;  // one past the window's last token
  int depth_ = 0;
  bool failed_ = false;
  // Per open container: whether an element was read, so a comma is expected before the next.
  std::array<bool, kMaxDepth + 1> started_{};
  std::string scratch_;  // a key or text while it is read, a text or number while it is written
  std::string decoded_;  // a text with escapes, decoded
  Row row_;
};

}  // namespace platform::json
