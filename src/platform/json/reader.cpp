// The reader: one value at a time, in document order, for the decoder and for Parse. Recursive
// descent with a nesting limit, so hostile input cannot exhaust the stack.
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/json/internal.h"
#include "platform/json/json.h"
#include "platform/json/read_value.h"

namespace platform::json {

namespace {

// Counts containers open at once: enter lets 512 nest and refuses the next one, which bounds the
// recursion of readValue, skipValue and copyValue alike.
constexpr int kMaxDepth = 512;

}  // namespace

namespace internal {

// The lead byte carries the length and the top bits, each following byte six more: U+20AC becomes
// E2 82 AC. Surrogate halves are not filtered here; DecodeEscape replaces them first.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

// Moves `i` only on success, so a failed read leaves it at the first of the four digits, where the
// error is reported.
bool Hex4(std::string_view s, size_t& i, uint32_t& cp) {
  if (i + 4 > s.size()) return false;
  cp = 0;
  for (size_t k = 0; k < 4; ++k) {
    const int h = HexDigit(s[i + k]);
    if (h < 0) return false;
    cp = cp * 16 + static_cast<uint32_t>(h);
  }
  i += 4;
  return true;
}

}  // namespace

Escape DecodeEscape(std::string_view s, size_t& i, std::string& out) {
  // The one-letter escapes, and the character each stands for.
  static constexpr std::string_view kLetters = "\"\\/bfnrt";
  // Paired with kLetters by position: 'n' is at index 5 in both. A letter added to one needs its
  // character at the same place in the other.
  static constexpr std::string_view kMeant = "\"\\/\b\f\n\r\t";
  // Reads without a bounds check, so the caller must make sure a byte follows the backslash, as
  // readString does.
  const char letter = s[i++];
  if (letter != 'u') {
    const size_t k = kLetters.find(letter);
    if (k == std::string_view::npos) return Escape::BadEscape;
    out += kMeant[k];
    return Escape::Decoded;
  }
  uint32_t cp = 0;
  if (!Hex4(s, i, cp)) return Escape::BadUnicode;
  if (cp >= 0xD800 && cp < 0xDC00) {
    // A high surrogate must be followed by an escaped low one; a lone half is U+FFFD.
    uint32_t lo = 0;
    // Six bytes are a backslash, the u and four digits. With fewer left the high half becomes
    // U+FFFD, and whatever follows is left for the next call.
    if (i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
      const size_t save = i;
      i += 2;
      if (!Hex4(s, i, lo)) return Escape::BadUnicode;
      if (lo >= 0xDC00 && lo < 0xE000) {
        // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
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
  AppendUtf8(out, cp);
  return Escape::Decoded;
}

double NumberValue(std::string_view lit) {
  double d = 0;
  auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), d);
  // from_chars leaves `d` untouched when out of range, so the result is chosen here: 1e400 gives
  // infinity, -1e-400 gives -0.0. Reading lit[e + 1] relies on the grammar, which requires a digit
  // or sign after the e.
  if (ec == std::errc::result_out_of_range) {
    bool neg = lit[0] == '-';
    size_t e = lit.find_first_of("eE");
    bool tiny = e != std::string_view::npos && lit[e + 1] == '-';
    d = tiny ? (neg ? -0.0 : 0.0)
             : (neg ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity());
  }
  return d;
}

}  // namespace internal

using internal::NumberValue;

// Keeps the first error, since later calls on a failed reader would otherwise hide the cause. A
// non-empty error_ is itself the failed state, and returning false lets callers write `return
// fail(...)`.
bool Reader::fail(std::string_view what) {
  if (error_.empty()) error_ = std::string(what) + " at offset " + std::to_string(pos_);
  return false;
}

void Reader::skipSpace() {
  while (pos_ < s_.size()) {
    char c = s_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

// What follows the word is not looked at: in "nullx" the x is left for next or atEnd to refuse. On
// a mismatch the cursor stays at the word's start, which is the offset reported.
bool Reader::literal(std::string_view word) {
  if (failed()) return false;
  if (s_.substr(pos_, word.size()) != word) return fail("invalid literal");
  pos_ += word.size();
  return true;
}

// Judges by the first byte and consumes nothing but whitespace. The scalar reads skip no
// whitespace themselves, so they count on peek, or an explicit skipSpace, having run first.
Value::Kind Reader::peek() {
  if (failed()) return Value::Kind::Null;
  skipSpace();
  if (pos_ >= s_.size()) {
    fail("unexpected end of JSON input");
    return Value::Kind::Null;
  }
  switch (s_[pos_]) {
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
      return Value::Kind::Number;  // or no value at all, which readNumber reports
  }
}

bool Reader::readNull() { return literal("null"); }

// The cursor must stand on a byte, as it does after peek returned Bool. `out` is set before the
// word is checked, so it means something only when the call succeeds.
bool Reader::readBool(bool& out) {
  if (failed()) return false;
  out = s_[pos_] == 't';
  return literal(out ? "true" : "false");
}

// Steps over the opening quote without checking it; the caller has seen it. Runs without escapes
// are appended in one go, and bytes from 0x80 up are copied as they stand.
bool Reader::readString(std::string& out) {
  out.clear();
  if (failed()) return false;
  ++pos_;  // opening quote
  while (true) {
    size_t start = pos_;
    while (pos_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    out.append(s_.data() + start, pos_ - start);
    if (pos_ >= s_.size()) return fail("unexpected end of JSON input in string");
    char c = s_[pos_];
    if (c == '"') {
      ++pos_;
      return true;
    }
    // The scan stops at a quote, a backslash or a byte below 0x20, so what is neither of the first
    // two is a control character.
    if (c != '\\') return fail("invalid control character in string");
    ++pos_;
    if (pos_ >= s_.size()) return fail("unexpected end of JSON input in string");
    // Moves pos_ itself, so after an error fail reports the offset where the decoder stopped.
    switch (internal::DecodeEscape(s_, pos_, out)) {
      case internal::Escape::Decoded:
        break;
      case internal::Escape::BadEscape:
        return fail("invalid escape in string");
      case internal::Escape::BadUnicode:
        return fail("invalid \\u escape");
    }
  }
}

// `lit` is a view into the document's text, so it is usable only while that text lives.
bool Reader::readNumber(std::string_view& lit) {
  if (failed()) return false;
  size_t start = pos_;
  if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
  if (pos_ >= s_.size()) return fail("invalid number");
  // A leading zero ends the integer part: "01" reads as 0, and the 1 is then refused by next or
  // atEnd.
  if (s_[pos_] == '0') {
    ++pos_;
  } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
  } else {
    return fail("invalid character looking for beginning of value");
  }
  if (pos_ < s_.size() && s_[pos_] == '.') {
    ++pos_;
    size_t digits = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    if (pos_ == digits) return fail("invalid number");
  }
  if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    size_t digits = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    if (pos_ == digits) return fail("invalid number");
  }
  lit = s_.substr(start, pos_ - start);
  return true;
}

// depth_ and started_ grow together here and shrink together in next. A refused enter pushes
// nothing, which is harmless because next checks failed() before it touches started_.
bool Reader::enter(char open) {
  if (failed()) return false;
  if (depth_ + 1 > kMaxDepth) return fail("exceeded max depth");
  ++depth_;
  ++pos_;
  started_.push_back(false);
  return true;
}

// After an element or member: a comma means another follows, the closing bracket that none
// does. Before the first, only an immediate closing bracket ends the container.
bool Reader::next(char close, bool& more) {
  more = false;
  if (failed()) return false;
  skipSpace();
  if (!started_.back()) {
    if (pos_ < s_.size() && s_[pos_] == close) {
      ++pos_;
    } else {
      // The cursor stays put, since the first element begins right here. If the text has ended
      // instead, the read of that element reports it.
      started_.back() = true;
      more = true;
    }
  } else if (pos_ >= s_.size()) {
    return fail("unexpected end of JSON input");
  } else if (s_[pos_] == ',') {
    // The comma alone promises another element, so in "[1,]" it is the following read that fails,
    // at the bracket.
    ++pos_;
    more = true;
  } else if (s_[pos_] == close) {
    ++pos_;
  } else {
    return fail(close == ']' ? "expected ',' or ']' in array" : "expected ',' or '}' in object");
  }
  if (!more) {
    started_.pop_back();
    --depth_;
  }
  return true;
}

bool Reader::enterArray() { return enter('['); }
bool Reader::enterObject() { return enter('{'); }

// False means either the end of the array or an error, so loops over it must check failed()
// afterwards.
bool Reader::nextElement() {
  bool more;
  return next(']', more) && more;
}

// Leaves the cursor just past the colon, ready for peek. Repeated keys are handed out one by one
// in document order; what to do with them is up to the caller.
bool Reader::nextMember(std::string& key) {
  bool more;
  if (!next('}', more) || !more) return false;
  skipSpace();
  if (pos_ >= s_.size() || s_[pos_] != '"') return fail("expected object key");
  if (!readString(key)) return false;
  skipSpace();
  if (pos_ >= s_.size() || s_[pos_] != ':') return fail("expected ':' after object key");
  ++pos_;
  return true;
}

bool Reader::readValue(Value& out) { return internal::ReadValueAt(*this, out); }

// Skipped text still goes through the full grammar, so malformed input inside an ignored value
// fails the document.
bool Reader::skipValue() {
  switch (peek()) {
    case Value::Kind::Object: {
      // The result can be ignored: after a refused enter, nextMember returns false and failed()
      // settles the outcome.
      enterObject();
      std::string key;
      while (nextMember(key)) {
        if (!skipValue()) return false;
      }
      return !failed();
    }
    case Value::Kind::Array:
      enterArray();
      while (nextElement()) {
        if (!skipValue()) return false;
      }
      return !failed();
    case Value::Kind::String:
      return readString(scratch_);
    case Value::Kind::Bool: {
      bool b;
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

bool Reader::transcodeValue(Writer& w) { return copyValue(w, Copy::Decoded); }

bool Reader::relayoutValue(Writer& w) { return copyValue(w, Copy::AsWritten); }

// Output goes to the writer as the text is read, so a failure midway leaves a partial value in
// `w`.
bool Reader::copyValue(Writer& w, Copy copy) {
  const bool asWritten = copy == Copy::AsWritten;
  skipSpace();
  // Taken after the whitespace, so that text() covers exactly the scalar, quotes included.
  const size_t start = pos_;
  const auto text = [&] { return s_.substr(start, pos_ - start); };
  switch (peek()) {
    case Value::Kind::Object: {
      enterObject();
      w.beginObject();
      bool more = false;
      // Uses next rather than nextMember because the raw key's start offset is needed. The key
      // must reach the writer before the recursive call, as strings inside the value overwrite
      // scratch_.
      while (next('}', more) && more) {
        skipSpace();
        const size_t keyStart = pos_;
        if (pos_ >= s_.size() || s_[pos_] != '"') return fail("expected object key");
        if (!readString(scratch_)) return false;
        if (asWritten) {
          w.rawKey(s_.substr(keyStart, pos_ - keyStart));
        } else {
          w.key(scratch_);
        }
        skipSpace();
        if (pos_ >= s_.size() || s_[pos_] != ':') return fail("expected ':' after object key");
        ++pos_;
        if (!copyValue(w, copy)) return false;
      }
      if (failed()) return false;
      w.endObject();
      return true;
    }
    case Value::Kind::Array:
      enterArray();
      w.beginArray();
      while (nextElement()) {
        if (!copyValue(w, copy)) return false;
      }
      if (failed()) return false;
      w.endArray();
      return true;
    case Value::Kind::String:
      if (!readString(scratch_)) return false;
      asWritten ? w.rawScalar(text()) : w.string(scratch_);
      return true;
    case Value::Kind::Number: {
      std::string_view lit;
      if (!readNumber(lit)) return false;
      asWritten ? w.rawScalar(lit) : w.number(NumberValue(lit));
      return true;
    }
    case Value::Kind::Bool: {
      bool b = false;
      if (!readBool(b)) return false;
      asWritten ? w.rawScalar(text()) : w.boolean(b);
      return true;
    }
    case Value::Kind::Null:
      if (!readNull()) return false;
      asWritten ? w.rawScalar(text()) : w.null();
      return true;
  }
  return false;
}

bool Reader::atEnd() {
  if (failed()) return false;
  skipSpace();
  if (pos_ != s_.size()) return fail("invalid character after top-level value");
  return true;
}

Result<Value> Parse(std::string_view text) {
  Reader r(text);
  Value v;
  // atEnd rejects trailing text: "1 2" fails at offset 2. Either failure has left its message in
  // error().
  if (!r.readValue(v) || !r.atEnd()) return Fail(r.error());
  return v;
}

}  // namespace platform::json
