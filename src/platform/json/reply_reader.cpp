// The reader of broker replies over simdjson's index of tokens. simdjson's first stage is the
// part of its parse that SIMD makes fast (a few GB/s); its value iteration (On-Demand) costs
// several times that stage on a scan reply and its tree (DOM) about twice the reply in memory,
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

// Texts up to this size are indexed by a parser each thread keeps, sized for them once. A bigger
// text gets a parser of its own, so that its index (four bytes per byte of text reserved, four
// per token touched) goes back to the system with it.
constexpr size_t kSmallText = 64 * 1024;

struct ThreadParser {
  // Should this fail, iterate_raw allocates again and reports what it cannot have.
  ThreadParser() { std::ignore = parser.allocate(kSmallText); }
  ondemand::parser parser;
  std::string copy;   // a small text that came without room past its end, with that room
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

bool Hex4(std::string_view s, size_t& i, uint32_t& cp) {
  if (i + 4 > s.size()) return false;
  cp = 0;
  for (size_t k = 0; k < 4; ++k) {
    const int h = internal::HexDigit(s[i + k]);
    if (h < 0) return false;
    cp = cp * 16 + static_cast<uint32_t>(h);
  }
  i += 4;
  return true;
}

// The text of a string token's content (quotes stripped) with its escapes decoded, as Reader
// decodes them: a lone surrogate half is U+FFFD. simdjson has already refused control
// characters and invalid UTF-8 in strings.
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
    if (i >= s.size()) return false;
    switch (s[i++]) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        uint32_t cp = 0;
        if (!Hex4(s, i, cp)) return false;
        if (cp >= 0xD800 && cp < 0xDC00) {
          uint32_t lo = 0;
          if (i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
            const size_t save = i;
            i += 2;
            if (!Hex4(s, i, lo)) return false;
            if (lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              i = save;
              cp = 0xFFFD;
            }
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        internal::AppendUtf8(out, cp);
        break;
      }
      default:
        return false;
    }
  }
}

}  // namespace

struct ReplyReader::Index {
  ondemand::parser own;              // a big text's, or any while the thread's is held
  std::unique_ptr<char[]> copy;      // a big text that came without room past its end
  ThreadParser* borrowed = nullptr;  // the thread's parser, while this reader holds it

  ~Index() {
    if (borrowed != nullptr) borrowed->busy = false;
  }
};

ReplyReader::ReplyReader(const std::string& text) : index_(std::make_unique<Index>()) {
  const size_t n = text.size();
  ondemand::parser* parser = &index_->own;
  if (n <= kSmallText && !threadParser().busy) {
    index_->borrowed = &threadParser();
    index_->borrowed->busy = true;
    parser = &index_->borrowed->parser;
  }
  const char* data = text.data();
  size_t room = text.capacity();
  if (room - n < kReplyPadding) {
    if (index_->borrowed != nullptr) {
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
  ondemand::json_iterator it;
  if (parser->iterate_raw(simdjson::padded_string_view(data, n, room)).get(it) !=
      simdjson::SUCCESS) {
    failed_ = true;
    return;
  }
  const Tokens tokens(it);
  text_ = data;
  size_ = n;
  at_ = tokens.begin();
  end_ = tokens.end();
}

ReplyReader::~ReplyReader() = default;

// The token at the cursor: from its first byte to the next token's, without the blanks between.
std::string_view ReplyReader::token() const {
  const size_t start = *at_;
  size_t stop = at_ + 1 < end_ ? at_[1] : size_;
  while (stop > start + 1 && IsSpace(text_[stop - 1])) --stop;
  return {text_ + start, stop - start};
}

// A string token, quotes included; simdjson ends the token with the closing quote.
bool ReplyReader::stringToken(std::string_view& quoted) {
  if (failed_ || at_ == end_ || head() != '"') return fail();
  quoted = token();
  if (quoted.size() < 2 || quoted.back() != '"') return fail();
  ++at_;
  return true;
}

Value::Kind ReplyReader::peek() {
  if (failed_) return Value::Kind::Null;
  if (at_ == end_) {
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
  if (failed_ || at_ == end_ || token() != "null") return fail();
  ++at_;
  return true;
}

bool ReplyReader::readBool(bool& out) {
  if (failed_ || at_ == end_) return fail();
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
  if (failed_ || at_ == end_) return fail();
  const std::string_view t = token();
  bool integer = false;
  if (!NumberToken(t, integer)) return fail();
  literal = t;
  ++at_;
  return true;
}

bool ReplyReader::enter(char open) {
  if (failed_ || at_ == end_ || head() != open) return fail();
  if (depth_ + 1 > kMaxDepth) return fail();
  ++depth_;
  started_[depth_] = false;
  ++at_;
  return true;
}

// After an element or member: a comma means another follows, the closing bracket that none
// does. Before the first, only an immediate closing bracket ends the container.
bool ReplyReader::next(char close, bool& more) {
  more = false;
  if (failed_ || at_ == end_) return fail();
  const char c = head();
  if (!started_[depth_]) {
    if (c == close) {
      ++at_;
    } else {
      started_[depth_] = true;
      more = true;
    }
  } else if (c == ',') {
    ++at_;
    more = true;
  } else if (c == close) {
    ++at_;
  } else {
    return fail();
  }
  if (!more) --depth_;
  return true;
}

bool ReplyReader::enterArray() { return enter('['); }
bool ReplyReader::enterObject() { return enter('{'); }

bool ReplyReader::nextElement() {
  bool more = false;
  return next(']', more) && more;
}

// A member's key and the colon after it.
bool ReplyReader::key(std::string& out) {
  if (!readString(out)) return false;
  if (at_ == end_ || head() != ':') return fail();
  ++at_;
  return true;
}

bool ReplyReader::nextMember(std::string& out) {
  bool more = false;
  if (!next('}', more) || !more) return false;
  return key(out);
}

bool ReplyReader::readValue(Value& out) {
  switch (peek()) {
    case Value::Kind::Object: {
      Object obj;
      enterObject();
      std::string k;
      while (nextMember(k)) {
        Value v;
        if (!readValue(v)) return false;
        obj.emplace_back(std::move(k), std::move(v));
      }
      if (failed_) return false;
      out = Value(std::move(obj));
      return true;
    }
    case Value::Kind::Array: {
      Array arr;
      enterArray();
      while (nextElement()) {
        arr.emplace_back();
        if (!readValue(arr.back())) return false;
      }
      if (failed_) return false;
      out = Value(std::move(arr));
      return true;
    }
    case Value::Kind::String: {
      std::string str;
      if (!readString(str)) return false;
      out = Value(std::move(str));
      return true;
    }
    case Value::Kind::Bool: {
      bool b = false;
      if (!readBool(b)) return false;
      out = Value(b);
      return true;
    }
    case Value::Kind::Number: {
      std::string_view lit;
      if (!readNumber(lit)) return false;
      out = Value(Number{internal::NumberValue(lit)});
      return true;
    }
    case Value::Kind::Null:
      if (!readNull()) return false;
      out = Value();
      return true;
  }
  return false;
}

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

// Outgrown, a lent buffer is left for one of the row's own.
void ReplyReader::Row::grow(size_t bytes) {
  const size_t capacity = std::max<size_t>(bytes, 2 * capacity_);
  auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
  if (size_ > 0) std::memcpy(bigger.get(), data_, size_);
  own_ = std::move(bigger);
  ownCapacity_ = capacity;
  data_ = own_.get();
  capacity_ = capacity;
}

// The token at the cursor, stepped over: from its first byte up to the next token, without the
// blanks before that.
std::string_view ReplyReader::takeToken() {
  const size_t start = *at_;
  size_t stop = at_ + 1 < end_ ? at_[1] : size_;
  // A token's first byte is never a blank.
  while (IsSpace(text_[stop - 1])) --stop;
  ++at_;
  return {text_ + start, stop - start};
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
  if (at_ != end_ && head() == close) {
    ++at_;
  } else {
    while (true) {
      if (open == '{') {
        if (at_ == end_ || head() != '"' || !rowString()) return fail();
        if (at_ == end_ || head() != ':') return fail();
        ++at_;
        row_.put(':');
      }
      if (at_ == end_) return fail();
      const char c = head();
      if (c == '[' || c == '{' ? !rowContainer() : !rowScalar()) return false;
      if (at_ == end_) return fail();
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
  if (at_ == end_) return fail();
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

// The bytes from the cursor's bracket to the one that closes it, by brackets counted over the
// index: what the compact text of the list takes at most, but for the rare texts and numbers
// whose written form is longer than their token.
size_t ReplyReader::span() const {
  int depth = 0;
  for (const uint32_t* p = at_; p != end_; ++p) {
    const char c = text_[*p];
    if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && --depth == 0) {
      return *p + 1 - *at_;
    }
  }
  return size_ - *at_;
}

bool ReplyReader::readRows(std::string& out) {
  if (failed_ || at_ == end_ || head() != '[' || depth_ + 1 > kMaxDepth) return fail();
  // Written where it ends, with room for all of it at once: grown step by step, a big text is
  // copied and its memory touched about twice over.
  const size_t room = span() + Row::kStep;
  bool read = false;
  bool outOfMemory = false;
  out.clear();
  out.resize_and_overwrite(room, [&](char* buffer, size_t capacity) -> size_t {
    row_.lend(buffer, capacity);
    try {
      read = rowList();
    } catch (const std::bad_alloc&) {
      outOfMemory = true;  // rethrown once the string is whole again
      return 0;
    }
    return read && !row_.inOwn() ? row_.size() : 0;
  });
  if (outOfMemory) throw std::bad_alloc();
  // Rows longer written than read (escapes, numbers such as 1E5) may outgrow the room.
  if (read && row_.inOwn()) out.assign(row_.view());
  row_.clear();
  return read;
}

// The list at the cursor, whose elements must be lists or null, into row_.
bool ReplyReader::rowList() {
  ++depth_;
  ++at_;
  row_.put('[');
  if (at_ != end_ && head() == ']') {
    ++at_;
  } else {
    while (true) {
      if (at_ == end_) return fail();
      if (head() == '[') {
        if (!rowContainer()) return false;
      } else if (const std::string_view t = takeToken(); t == "null") {
        row_.appendFromText(t);
      } else {
        return fail();  // a mismatch, which Decode words
      }
      if (at_ == end_) return fail();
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
  return at_ == end_ || fail();
}

}  // namespace platform::json
