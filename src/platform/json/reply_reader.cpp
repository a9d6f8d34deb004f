// The reader of broker replies over simdjson's index of tokens. simdjson's first stage is the
// part of its parse that SIMD makes fast (several GB/s); its value iteration (On-Demand) costs
// about five times that stage on a scan reply and its tree (DOM) about twice the reply in memory,
// so the walk over the index is our own: the grammar and scalar rules of Reader, token by token.
// The only file that includes simdjson.
#include "platform/json/reply_reader.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>
#include <tuple>

#include "platform/json/internal.h"
#include "platform/json/read_value.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform::json {

static_assert(kReplyPadding == simdjson::SIMDJSON_PADDING);

namespace ondemand = simdjson::ondemand;

namespace {

// The index simdjson's iterator walks: an offset into the text per token, in text order.
struct Tokens : ondemand::json_iterator {
  explicit Tokens(const ondemand::json_iterator& it) : ondemand::json_iterator(it) {}
  const uint32_t* begin() const { return position(); }
  const uint32_t* end() const { return end_position(); }
};

// Each thread keeps a parser sized for a window, which its index reuses from reply to reply
// (four bytes reserved per byte of window, four touched per token). A window that must be longer
// (a text longer than a window, with no comma to cut at) gets a parser of its own, which goes
// back to the system with the reader.
struct ThreadParser {
  // Should this fail, iterate_raw allocates again and reports what it cannot have.
  ThreadParser() { std::ignore = parser.allocate(ReplyReader::kWindow); }
  ondemand::parser parser;
  std::string copy;   // a text of a window's size at most that came without room past its end
  bool busy = false;  // held by a reader of this thread
};

ThreadParser& threadParser() {
  thread_local ThreadParser p;
  return p;
}

// JSON's four blanks.
constexpr std::array<bool, 256> kSpace = [] {
  std::array<bool, 256> space{};
  for (const unsigned char c : {' ', '\n', '\r', '\t'}) space[c] = true;
  return space;
}();
bool IsSpace(char c) { return kSpace[static_cast<unsigned char>(c)]; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether the whole token is one number of Reader's grammar; `integer` when it has neither a
// fraction nor an exponent.
bool NumberToken(std::string_view t, bool& integer) {
  const size_t n = t.size();
  size_t i = 0;
  if (i < n && t[i] == '-') ++i;
  if (i >= n) return false;
  if (t[i] == '0') {
    ++i;
  } else if (t[i] >= '1' && t[i] <= '9') {
    while (i < n && IsDigit(t[i])) ++i;
  } else {
    return false;
  }
  integer = true;
  if (i < n && t[i] == '.') {
    integer = false;
    const size_t digits = ++i;
    while (i < n && IsDigit(t[i])) ++i;
    if (i == digits) return false;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    integer = false;
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    const size_t digits = i;
    while (i < n && IsDigit(t[i])) ++i;
    if (i == digits) return false;
  }
  return i == n;
}

// An integer literal of at most 15 digits is below 2^53, so the writer's text of its value is
// the literal itself, but for "-0", which is written as 0.
bool WrittenAsItStands(std::string_view integer) {
  const size_t sign = integer[0] == '-' ? 1 : 0;
  return integer.size() - sign <= 15 && !(sign == 1 && integer == "-0");
}

// internal::PlainPrefix for a text with room past its end, as every text this reader reads has:
// whole 16-byte blocks, the last one cut to the length, so that a short text takes one step.
[[gnu::always_inline]] inline size_t PlainPrefixWithRoom(std::string_view s) {
#if defined(__SSE2__)
  const char* p = s.data();
  const size_t n = s.size();
  for (size_t i = 0; i < n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Below 0x20 and from 0x80 up alike (a signed comparison); " and & are the bytes that OR 4
    // makes &, < and > those that OR 2 makes >.
    __m128i special = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    special = _mm_or_si128(special,
                           _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(4)), _mm_set1_epi8('&')));
    special = _mm_or_si128(special,
                           _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(2)), _mm_set1_epi8('>')));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (n - i < 16) mask &= (1u << (n - i)) - 1;
    if (mask != 0) return i + static_cast<size_t>(std::countr_zero(mask));
  }
  return n;
#else
  return internal::PlainPrefix(s);
#endif
}

// What AppendEscaped writes for each ASCII byte it does not copy as it stands.
const std::array<std::string_view, 128> kEscapes = [] {
  std::array<std::string_view, 128> escapes{};
  static constexpr char kControl[32][7] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};
  for (int c = 0; c < 32; ++c) escapes[c] = kControl[c];
  escapes['"'] = "\\\"";
  escapes['\\'] = "\\\\";
  escapes['<'] = "\\u003c";
  escapes['>'] = "\\u003e";
  escapes['&'] = "\\u0026";
  return escapes;
}();

// A string token's content, between its quotes.
std::string_view Content(std::string_view quoted) { return quoted.substr(1, quoted.size() - 2); }

// The text of a string token's content (quotes stripped) with its escapes decoded, as Reader
// decodes them. simdjson has already refused control characters and invalid UTF-8 in strings.
bool Unescape(std::string_view s, std::string& out) {
  out.clear();
  size_t i = 0;
  while (true) {
    const size_t slash = s.find('\\', i);
    if (slash == std::string_view::npos) {
      out.append(s.substr(i));
      return true;
    }
    out.append(s.substr(i, slash - i));
    i = slash + 1;
    if (i >= s.size() || internal::DecodeEscape(s, i, out) != internal::Escape::Decoded) {
      return false;
    }
  }
}

}  // namespace

struct ReplyReader::Index {
  ondemand::parser own;              // for a window longer than the thread's parser takes
  std::unique_ptr<char[]> copy;      // a text that came without room past its end
  ThreadParser* borrowed = nullptr;  // the thread's parser, while this reader holds it

  ~Index() {
    if (borrowed != nullptr) borrowed->busy = false;
  }
};

ReplyReader::ReplyReader(const std::string& text, size_t window)
    : index_(std::make_unique<Index>()), windowBytes_(window) {
  if (!threadParser().busy) {
    index_->borrowed = &threadParser();
    index_->borrowed->busy = true;
  }
  const size_t n = text.size();
  const char* data = text.data();
  size_t room = text.capacity();
  if (room - n < kReplyPadding) {
    if (index_->borrowed != nullptr && n <= kWindow) {
      std::string& copy = index_->borrowed->copy;
      copy.reserve(n + kReplyPadding);
      copy.assign(text);
      data = copy.data();
      room = copy.capacity();
    } else {
      // Where memory is too short for the copy, Reader reads the text in place.
      index_->copy.reset(new (std::nothrow) char[n + kReplyPadding]);
      if (!index_->copy) {
        failed_ = true;
        return;
      }
      std::memcpy(index_->copy.get(), text.data(), n);
      data = index_->copy.get();
      room = n + kReplyPadding;
    }
  }
  text_ = data;
  size_ = n;
  room_ = room;
  if (!indexFrom(0)) failed_ = true;
}

ReplyReader::~ReplyReader() = default;

// The window from `from`: kWindow bytes, cut just before the last comma in them that lies outside
// every string, or the rest of the text when that is shorter. A cut inside a string leaves a
// string open, which simdjson reports, and the cut moves to the comma before; a window without
// such a comma near its end is tried twice as long. Windows start at a token (the first, at the
// start of the text; every other, at a comma), so that none splits a token or a UTF-8 sequence.
bool ReplyReader::indexFrom(size_t from) {
  constexpr int kCutsTried = 8;
  for (size_t length = windowBytes_;; length *= 2) {
    if (length >= size_ - from) return indexWindow(from, size_ - from) == Indexed::Yes;
    size_t cut = from + length;
    for (int tried = 0; tried < kCutsTried; ++tried) {
      // Not the window's own first byte, which would leave it empty.
      const void* comma = memrchr(text_ + from + 1, ',', cut - from - 1);
      if (comma == nullptr) break;
      cut = static_cast<size_t>(static_cast<const char*>(comma) - text_);
      const Indexed indexed = indexWindow(from, cut - from);
      if (indexed == Indexed::Yes) {
        nextWindow_ = cut;
        return true;
      }
      if (indexed == Indexed::Refused) return false;
    }
  }
}

ReplyReader::Indexed ReplyReader::indexWindow(size_t from, size_t length) {
  ondemand::parser& parser =
      index_->borrowed != nullptr && length <= kWindow ? index_->borrowed->parser : index_->own;
  ondemand::json_iterator it;
  const simdjson::error_code error =
      parser.iterate_raw(simdjson::padded_string_view(text_ + from, length, room_ - from)).get(it);
  if (error == simdjson::UNCLOSED_STRING && from + length < size_) return Indexed::CutInString;
  if (error != simdjson::SUCCESS) return Indexed::Refused;
  const Tokens tokens(it);
  window_ = text_ + from;
  windowSize_ = length;
  nextWindow_ = size_;
  at_ = tokens.begin();
  end_ = tokens.end();
  return Indexed::Yes;
}

bool ReplyReader::nextWindow() {
  if (failed_ || nextWindow_ >= size_) return false;
  return indexFrom(nextWindow_) || fail();
}

// The token at the cursor: from its first byte to the next token's (or the window's end, where
// the next window's first token starts), without the blanks between.
std::string_view ReplyReader::token() const {
  const size_t start = *at_;
  size_t stop = at_ + 1 < end_ ? at_[1] : windowSize_;
  while (stop > start + 1 && IsSpace(window_[stop - 1])) --stop;
  return {window_ + start, stop - start};
}

// A string token, quotes included; simdjson ends the token with the closing quote.
bool ReplyReader::stringToken(std::string_view& quoted) {
  if (failed_ || !more() || head() != '"') return fail();
  quoted = token();
  if (quoted.size() < 2 || quoted.back() != '"') return fail();
  ++at_;
  return true;
}

Value::Kind ReplyReader::peek() {
  if (failed_) return Value::Kind::Null;
  if (!more()) {
    fail();
    return Value::Kind::Null;
  }
  switch (head()) {
    case '{':
      return Value::Kind::Object;
    case '[':
      return Value::Kind::Array;
    case '"':
      return Value::Kind::String;
    case 't':
    case 'f':
      return Value::Kind::Bool;
    case 'n':
      return Value::Kind::Null;
    default:
      return Value::Kind::Number;  // or no value at all, which readNumber finds
  }
}

bool ReplyReader::readNull() {
  if (failed_ || !more() || token() != "null") return fail();
  ++at_;
  return true;
}

bool ReplyReader::readBool(bool& out) {
  if (failed_ || !more()) return fail();
  const std::string_view t = token();
  if (t == "true") {
    out = true;
  } else if (t == "false") {
    out = false;
  } else {
    return fail();
  }
  ++at_;
  return true;
}

bool ReplyReader::readString(std::string& out) {
  std::string_view quoted;
  if (!stringToken(quoted)) return false;
  return Unescape(Content(quoted), out) || fail();
}

bool ReplyReader::readNumber(std::string_view& literal) {
  if (failed_ || !more()) return fail();
  const std::string_view t = token();
  bool integer = false;
  if (!NumberToken(t, integer)) return fail();
  literal = t;
  ++at_;
  return true;
}

bool ReplyReader::enter(char open) {
  if (failed_ || !more() || head() != open) return fail();
  if (depth_ + 1 > kMaxDepth) return fail();
  ++depth_;
  started_[depth_] = false;
  ++at_;
  return true;
}

// After an element or member: a comma means another follows, the closing bracket that none
// does. Before the first, only an immediate closing bracket ends the container.
bool ReplyReader::next(char close, bool& another) {
  another = false;
  if (failed_ || !more()) return fail();
  const char c = head();
  if (!started_[depth_]) {
    if (c == close) {
      ++at_;
    } else {
      started_[depth_] = true;
      another = true;
    }
  } else if (c == ',') {
    ++at_;
    another = true;
  } else if (c == close) {
    ++at_;
  } else {
    return fail();
  }
  if (!another) --depth_;
  return true;
}

bool ReplyReader::enterArray() { return enter('['); }
bool ReplyReader::enterObject() { return enter('{'); }

bool ReplyReader::nextElement() {
  bool another = false;
  return next(']', another) && another;
}

// A member's key and the colon after it.
bool ReplyReader::key(std::string& out) {
  if (!readString(out)) return false;
  if (!more() || head() != ':') return fail();
  ++at_;
  return true;
}

bool ReplyReader::nextMember(std::string& out) {
  bool another = false;
  if (!next('}', another) || !another) return false;
  return key(out);
}

bool ReplyReader::readValue(Value& out) { return internal::ReadValueAt(*this, out); }

bool ReplyReader::skipValue() {
  switch (peek()) {
    case Value::Kind::Object:
      enterObject();
      while (nextMember(scratch_)) {
        if (!skipValue()) return false;
      }
      return !failed_;
    case Value::Kind::Array:
      enterArray();
      while (nextElement()) {
        if (!skipValue()) return false;
      }
      return !failed_;
    case Value::Kind::String:
      return readString(scratch_);
    case Value::Kind::Bool: {
      bool b = false;
      return readBool(b);
    }
    case Value::Kind::Number: {
      std::string_view lit;
      return readNumber(lit);
    }
    case Value::Kind::Null:
      return readNull();
  }
  return false;
}

void ReplyReader::Row::expect(size_t bytes) {
  if (bytes + kStep > capacity_) grow(bytes + kStep);
}

void ReplyReader::Row::grow(size_t bytes) {
  constexpr size_t kFirst = 4 * 1024;
  const size_t capacity = std::max({bytes, 2 * capacity_, kFirst});
  char* bigger = static_cast<char*>(std::realloc(data_, capacity));
  if (bigger == nullptr) throw std::bad_alloc();
  data_ = bigger;
  capacity_ = capacity;
}

char* ReplyReader::Row::release() {
  char* block = static_cast<char*>(std::realloc(data_, size_ == 0 ? 1 : size_));
  if (block == nullptr) block = data_;  // a block that could not be cut keeps its room
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  return block;
}

// The token at the cursor, stepped over: from its first byte up to the next token, without the
// blanks before that.
std::string_view ReplyReader::takeToken() {
  const size_t start = *at_;
  size_t stop = at_ + 1 < end_ ? at_[1] : windowSize_;
  // A token's first byte is never a blank.
  while (IsSpace(window_[stop - 1])) --stop;
  ++at_;
  return {window_ + start, stop - start};
}

bool ReplyReader::rowString() {
  const std::string_view quoted = takeToken();
  if (quoted.size() < 2 || quoted.back() != '"') return fail();
  const std::string_view content = Content(quoted);
  const size_t plain = PlainPrefixWithRoom(content);
  if (plain == content.size()) {
    row_.appendFromText(quoted);
  } else if (content.find('\\', plain) == std::string_view::npos) {
    rowEscaped(content, plain, true);
  } else {
    if (!Unescape(content, decoded_)) return fail();
    rowEscaped(decoded_, internal::PlainPrefix(decoded_), false);
  }
  return true;
}

// AppendEscaped of `s` (whose first `plain` bytes are plain) into row_, for valid UTF-8, which a
// text simdjson accepted is, and so is what Unescape makes of it: the only multi-byte sequences
// escaped are U+2028 and U+2029. `inText`: `s` lies in the text, with its room past the end.
void ReplyReader::rowEscaped(std::string_view s, size_t plain, bool inText) {
  row_.put('"');
  size_t i = 0;
  while (true) {
    if (inText) {
      row_.appendFromText(s.substr(i, plain));
    } else {
      row_.append(s.substr(i, plain));
    }
    i += plain;
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      row_.append(kEscapes[c]);
      ++i;
    } else {
      const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      if (c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        row_.append(s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029");
      } else {
        row_.append(s.substr(i, length));
      }
      i += length;
    }
    const std::string_view rest = s.substr(i);
    plain = inText ? PlainPrefixWithRoom(rest) : internal::PlainPrefix(rest);
  }
  row_.put('"');
}

// A scalar at the cursor in the compact Writer's form, appended to row_: texts as AppendEscaped
// writes them, numbers as the writer writes their value, literals as they are.
bool ReplyReader::rowScalar() {
  switch (head()) {
    case '"':
      return rowString();
    case 't':
    case 'f':
    case 'n': {
      const std::string_view t = takeToken();
      if (t != "true" && t != "false" && t != "null") return fail();
      row_.appendFromText(t);
      return true;
    }
    default: {
      const std::string_view t = takeToken();
      bool integer = false;
      if (!NumberToken(t, integer)) return fail();
      if (integer && WrittenAsItStands(t)) {
        row_.appendFromText(t);
      } else {
        scratch_.clear();
        internal::AppendShortest(scratch_, internal::NumberValue(t));
        row_.append(scratch_);
      }
      return true;
    }
  }
}

// The list or object at the cursor in the compact Writer's form, appended to row_: bracketed,
// commas between, members as key, colon and value. Nested ones recurse; scalars, most of a row,
// are written in the loop.
bool ReplyReader::rowContainer() {
  const char open = head();
  const char close = open == '[' ? ']' : '}';
  if (depth_ + 1 > kMaxDepth) return fail();
  ++depth_;
  ++at_;
  row_.put(open);
  if (more() && head() == close) {
    ++at_;
  } else {
    while (true) {
      if (open == '{') {
        if (!more() || head() != '"' || !rowString()) return fail();
        if (!more() || head() != ':') return fail();
        ++at_;
        row_.put(':');
      }
      if (!more()) return fail();
      const char c = head();
      if (c == '[' || c == '{' ? !rowContainer() : !rowScalar()) return false;
      if (!more()) return fail();
      const char after = head();
      ++at_;
      if (after == close) break;
      if (after != ',') return fail();
      row_.put(',');
    }
  }
  --depth_;
  row_.put(close);
  return true;
}

bool ReplyReader::rowValue() {
  if (!more()) return fail();
  const char c = head();
  return c == '[' || c == '{' ? rowContainer() : rowScalar();
}

bool ReplyReader::readCompact(std::string& out) {
  if (failed_) return false;
  row_.clear();
  if (!rowValue()) return false;
  out.assign(row_.view());
  return true;
}

bool ReplyReader::readRows(RawRows& out) {
  if (failed_ || !more() || head() != '[') return fail();
  // The text left is about what the rows take at most: one block of that size from the start is
  // filled without a copy, where growing it in steps would copy it and leave the smaller blocks
  // resident in the heap. Pages it does not fill are never touched.
  row_.clear();
  row_.expect(size_ - static_cast<size_t>(window_ + *at_ - text_));
  if (!rowList()) return false;
  const size_t size = row_.size();
  out.adopt(row_.release(), size);
  return true;
}

// The list at the cursor, whose elements must be lists or null, into row_.
bool ReplyReader::rowList() {
  if (depth_ + 1 > kMaxDepth) return fail();
  ++depth_;
  ++at_;
  row_.put('[');
  if (more() && head() == ']') {
    ++at_;
  } else {
    while (true) {
      if (!more()) return fail();
      if (head() == '[') {
        if (!rowContainer()) return false;
      } else if (const std::string_view t = takeToken(); t == "null") {
        row_.appendFromText(t);
      } else {
        return fail();  // a mismatch, which Decode words
      }
      if (!more()) return fail();
      const char after = head();
      ++at_;
      if (after == ']') break;
      if (after != ',') return fail();
      row_.put(',');
    }
  }
  --depth_;
  row_.put(']');
  return true;
}

bool ReplyReader::atEnd() {
  if (failed_) return false;
  if (more()) return fail();  // a token after the value
  return !failed_;            // or a window that did not index
}

}  // namespace platform::json
