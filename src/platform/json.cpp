/*
 * Reads, writes and decodes JSON text. A Reader walks the text with one position: peek names the
 * kind of the next value, the read, skip and transcode calls consume it, and the first error stops
 * later reads. A Writer appends to one output string and places commas, line breaks and indents
 * from a stack of open containers. relayoutValue joins the two, so that compact text can be laid
 * out again with its escapes unchanged. The DecodeScalar functions fill typed members straight
 * from a Reader and record mismatches in a DecodeContext, apart from syntax errors, which stay in
 * the Reader.
 */
#include "platform/json.h"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>

namespace platform::json {

// ---------------------------------------------------------------------------------------------
// Value

const Value* Value::find(std::string_view key) const {
  // The search is linear and the first of duplicate keys wins. The pointer leads into this value,
  // so it lasts only until the object changes. A value of another kind yields nullptr, the same as
  // a missing key.
  if (kind() != Kind::Object) return nullptr;
  for (const auto& [k, v] : asObject()) {
    if (k == key) return &v;
  }
  return nullptr;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Null:
      return true;
    case Value::Kind::Bool:
      return a.asBool() == b.asBool();
    case Value::Kind::Number:
      // Compared by value, so 1 and 1.0 read from text are equal and NaN is unequal to itself.
      return a.asNumber().value == b.asNumber().value;
    case Value::Kind::String:
      return a.asString() == b.asString();
    case Value::Kind::Array:
      return a.asArray() == b.asArray();
    case Value::Kind::Object:
      return a.asObject() == b.asObject();
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Reader: recursive descent with a nesting limit, so hostile input cannot exhaust the stack.

namespace {

// Counts open arrays and objects together: 512 nested containers are read, and entering the 513th
// fails.
constexpr int kMaxDepth = 512;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The lead byte carries the top bits of the code point and each later byte six more: U+20AC takes
// the three-byte branch and gives E2 82 AC. readString replaces lone surrogate halves before it
// calls, so none is encoded here.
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

// The double of a number literal that the grammar accepted. Too large keeps its sign as an
// infinity; too small is zero.
double NumberValue(std::string_view lit) {
  double d = 0;
  // The literal already fits the JSON grammar, which from_chars accepts in full, so the end
  // pointer needs no check.
  auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), d);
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

}  // namespace

// Only the first error is kept, with the offset where it occurred, so errors raised while the
// callers unwind do not replace it. The result is always false, which lets a method return
// fail(...) directly.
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

bool Reader::literal(std::string_view word) {
  if (failed()) return false;
  // substr stops at the end of the text, so a cut-off word such as "tru" is a mismatch and not a
  // read past the end. What follows the word is not checked here: in "truex" the x is left for
  // next or atEnd to report.
  if (s_.substr(pos_, word.size()) != word) return fail("invalid literal");
  pos_ += word.size();
  return true;
}

// Leaves pos_ on the first character of the value without consuming it, so a second call gives the
// same answer. The readers of strings, booleans and containers rely on that position and do not
// check it again. After a failure it returns Null; callers then reach readNull or test failed(),
// and so stop with false.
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

bool Reader::readBool(bool& out) {
  if (failed()) return false;
  // One letter picks the word to compare, so "fals" still fails in literal. out is set even then
  // and has meaning only when the call returns true.
  out = s_[pos_] == 't';
  return literal(out ? "true" : "false");
}

// Starts just after the u. pos_ moves on only when all four digits are good, so an error reports
// the offset where the digits begin.
bool Reader::hex4(uint32_t& cp) {
  if (pos_ + 4 > s_.size()) return fail("invalid \\u escape");
  cp = 0;
  for (int i = 0; i < 4; ++i) {
    int h = HexDigit(s_[pos_ + i]);
    if (h < 0) return fail("invalid \\u escape");
    cp = cp * 16 + static_cast<uint32_t>(h);
  }
  pos_ += 4;
  return true;
}

// Expects pos_ on the opening quote, as peek or the caller's own check has established. Runs of
// ordinary bytes are appended in one go. Bytes from 0x80 up are copied unchecked; AppendEscaped
// deals with invalid UTF-8 when the string is written.
bool Reader::readString(std::string& out) {
  out.clear();
  if (failed()) return false;
  ++pos_;  // opening quote
  while (true) {
    size_t start = pos_;
    while (pos_ < s_.size()) {
      // Unsigned, since with a signed char the bytes from 0x80 up would compare below 0x20 and be
      // refused as control characters.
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
    // Neither quote nor backslash, so the run ended on a byte below 0x20, which JSON allows in a
    // string only as an escape.
    if (c != '\\') return fail("invalid control character in string");
    ++pos_;
    if (pos_ >= s_.size()) return fail("unexpected end of JSON input in string");
    char e = s_[pos_++];
    switch (e) {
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
        uint32_t cp;
        if (!hex4(cp)) return false;
        if (cp >= 0xD800 && cp < 0xDC00) {
          // A high surrogate must be followed by an escaped low one; a lone half is U+FFFD.
          uint32_t lo = 0;
          if (pos_ + 6 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
            size_t save = pos_;
            pos_ += 2;
            if (!hex4(lo)) return false;
            if (lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              pos_ = save;
              cp = 0xFFFD;
            }
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        AppendUtf8(out, cp);
        break;
      }
      default:
        return fail("invalid escape in string");
    }
  }
}

// Checks the grammar and returns the literal's text, leaving the conversion to the caller, so that
// an integer need not pass through a double. lit is a view of the input and lasts only as long as
// that text.
bool Reader::readNumber(std::string_view& lit) {
  if (failed()) return false;
  size_t start = pos_;
  if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
  if (pos_ >= s_.size()) return fail("invalid number");
  // No digit may follow a leading zero: 01 is read as 0, and the 1 left behind fails in next or
  // atEnd.
  if (s_[pos_] == '0') {
    ++pos_;
  } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
  } else {
    // Text that holds no value at all also ends up here through peek's default case, such as the ]
    // after the comma in [1,].
    return fail("invalid character looking for beginning of value");
  }
  if (pos_ < s_.size() && s_[pos_] == '.') {
    ++pos_;
    size_t digits = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    // A point needs at least one digit after it, so "1." is refused; the exponent below has the
    // same rule.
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

// The caller has seen the bracket through peek, so it is stepped over without another look. Each
// open container has one entry in started_ and one count in depth_, and next takes both back when
// the container closes.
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
  // Must come before started_.back(): when enter has failed on the depth limit, it has pushed no
  // entry for this container.
  if (failed()) return false;
  skipSpace();
  if (!started_.back()) {
    if (pos_ < s_.size() && s_[pos_] == close) {
      ++pos_;
    } else {
      // Anything but the closing bracket counts as a first element, the end of the text included;
      // the read of that element then reports the error.
      started_.back() = true;
      more = true;
    }
  } else if (pos_ >= s_.size()) {
    return fail("unexpected end of JSON input");
  } else if (s_[pos_] == ',') {
    ++pos_;
    more = true;
  } else if (s_[pos_] == close) {
    ++pos_;
  } else {
    return fail(close == ']' ? "expected ',' or ']' in array" : "expected ',' or '}' in object");
  }
  // Closing drops this container's entry, so that started_.back() again belongs to the container
  // around it.
  if (!more) {
    started_.pop_back();
    --depth_;
  }
  return true;
}

bool Reader::enterArray() { return enter('['); }
bool Reader::enterObject() { return enter('{'); }

// False means either the end of the array or an error, so a loop over it has to test failed()
// afterwards. nextMember follows the same rule.
bool Reader::nextElement() {
  bool more;
  return next(']', more) && more;
}

// On true, pos_ stands after the colon, and the caller must consume one value before the next
// call. The quote is tested first because readString steps over it blindly; this test is also what
// refuses the comma in {"a":1,}.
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

// out is assigned only when the whole value has been read, so a failure leaves it as it was.
bool Reader::readValue(Value& out) {
  switch (peek()) {
    case Value::Kind::Object: {
      Object obj;
      // The result needs no check of its own: after a failure nextMember returns false at once and
      // failed() below ends the call.
      enterObject();
      std::string key;
      while (nextMember(key)) {
        Value v;
        if (!readValue(v)) return false;
        // Duplicate keys are all kept, in order. The moved-from key can be used again because
        // readString clears it first.
        obj.emplace_back(std::move(key), std::move(v));
      }
      if (failed()) return false;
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
      if (failed()) return false;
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
      out = Value(Number{NumberValue(lit)});
      return true;
    }
    case Value::Kind::Null:
      if (!readNull()) return false;
      out = Value();
      return true;
  }
  return false;
}

// Applies the same grammar as readValue without building a Value, which is why CheckJson can use
// it as a validator. Strings are still decoded, since their escapes have to be checked; the result
// goes to scratch_ and is not used.
bool Reader::skipValue() {
  switch (peek()) {
    case Value::Kind::Object: {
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

bool Reader::transcodeValue(Writer& w) {
  switch (peek()) {
    case Value::Kind::Object: {
      enterObject();
      w.beginObject();
      std::string key;
      while (nextMember(key)) {
        w.key(key);
        if (!transcodeValue(w)) return false;
      }
      if (failed()) return false;
      w.endObject();
      return true;
    }
    case Value::Kind::Array:
      enterArray();
      w.beginArray();
      while (nextElement()) {
        if (!transcodeValue(w)) return false;
      }
      if (failed()) return false;
      w.endArray();
      return true;
    case Value::Kind::String:
      if (!readString(scratch_)) return false;
      w.string(scratch_);
      return true;
    case Value::Kind::Bool: {
      bool b = false;
      if (!readBool(b)) return false;
      w.boolean(b);
      return true;
    }
    case Value::Kind::Number: {
      std::string_view lit;
      if (!readNumber(lit)) return false;
      // A literal such as 1e999 has become an infinity by now, and number writes that as null.
      w.number(NumberValue(lit));
      return true;
    }
    case Value::Kind::Null:
      if (!readNull()) return false;
      w.null();
      return true;
  }
  return false;
}

// Copies keys and scalars as slices of the input, so their escapes and digits stay byte for byte
// and only the white space between them changes. The read calls serve to check the text and to
// find where each slice ends.
bool Reader::relayoutValue(Writer& w) {
  switch (peek()) {
    case Value::Kind::Object: {
      enterObject();
      w.beginObject();
      bool more = false;
      while (next('}', more) && more) {
        skipSpace();
        size_t start = pos_;
        if (pos_ >= s_.size() || s_[pos_] != '"') return fail("expected object key");
        if (!readString(scratch_)) return false;
        // The slice runs from the opening quote to just after the closing one, since rawKey adds
        // no quotes.
        w.rawKey(s_.substr(start, pos_ - start));
        skipSpace();
        if (pos_ >= s_.size() || s_[pos_] != ':') return fail("expected ':' after object key");
        ++pos_;
        if (!relayoutValue(w)) return false;
      }
      if (failed()) return false;
      w.endObject();
      return true;
    }
    case Value::Kind::Array:
      enterArray();
      w.beginArray();
      while (nextElement()) {
        if (!relayoutValue(w)) return false;
      }
      if (failed()) return false;
      w.endArray();
      return true;
    case Value::Kind::String: {
      size_t start = pos_;
      if (!readString(scratch_)) return false;
      w.rawScalar(s_.substr(start, pos_ - start));
      return true;
    }
    case Value::Kind::Number: {
      std::string_view lit;
      if (!readNumber(lit)) return false;
      w.rawScalar(lit);
      return true;
    }
    case Value::Kind::Bool:
    case Value::Kind::Null: {
      size_t start = pos_;
      bool b = false;
      // The second peek consumes nothing, as pos_ is already on the first letter. After an error
      // peek says Null, and readNull then returns false.
      if (!(peek() == Value::Kind::Bool ? readBool(b) : readNull())) return false;
      w.rawScalar(s_.substr(start, pos_ - start));
      return true;
    }
  }
  return false;
}

// The value readers stop right after the value, so without this call "1 2" would pass as 1.
bool Reader::atEnd() {
  if (failed()) return false;
  skipSpace();
  if (pos_ != s_.size()) return fail("invalid character after top-level value");
  return true;
}

Result<Value> Parse(std::string_view text) {
  Reader r(text);
  Value v;
  if (!r.readValue(v) || !r.atEnd()) return Fail(r.error());
  return v;
}

// ---------------------------------------------------------------------------------------------
// Number and text forms

namespace {

// ECMAScript Number::toString given the shortest digits and the decimal exponent `n`
// (the value is 0.d1d2...dk × 10^n).
void AppendEcma(std::string& out, bool negative, std::string_view digits, int n) {
  if (negative) out += '-';
  int k = static_cast<int>(digits.size());
  // Whole numbers of up to 21 digits are filled up with zeros: digits 1 with n = 21 is 1e20
  // written in full, while n = 22 falls through to 1e+21.
  if (k <= n && n <= 21) {
    out.append(digits);
    out.append(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    // The point falls inside the digits: 15 with n = 1 gives 1.5.
    out.append(digits.substr(0, static_cast<size_t>(n)));
    out += '.';
    out.append(digits.substr(static_cast<size_t>(n)));
  } else if (-6 < n && n <= 0) {
    // Small fractions get -n zeros after the point: 1 with n = -5 gives 0.000001, and n = -6 goes
    // on to 1e-7.
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out.append(digits);
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits.substr(1));
    }
    out += 'e';
    // One digit stands before the point in this form, while n is counted with the point before all
    // digits.
    int e = n - 1;
    out += e < 0 ? '-' : '+';
    char buf[8];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, e < 0 ? -e : e);
    out.append(buf, end);
  }
}

// Below 2^24 (float) or 2^53 (double) every integer is its own shortest form, and ECMAScript
// writes such an integer with all its digits: the common case of counts and times, without
// the digit search.
template <class F>
constexpr F kExactIntegers = sizeof(F) == 4 ? F(16777216) : F(9007199254740992.0);

template <class F>
void AppendShortest(std::string& out, F f) {
  // JSON has no number for NaN or the infinities.
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  // Negative zero also compares equal to 0, so its sign is not written.
  if (f == 0) {
    out += '0';
    return;
  }
  char buf[64];
  if (std::fabs(f) < kExactIntegers<F> && f == std::trunc(f)) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(f));
    out.append(buf, end);
    return;
  }
  // Without a precision to_chars gives the fewest digits that read back as the same F.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  // "-d.ddde+xx": the digits without the point, trailing zeros dropped, and the exponent.
  const char* p = buf;
  bool negative = *p == '-';
  if (negative) ++p;
  char digits[32];
  size_t k = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[k++] = *p;
  }
  while (k > 1 && digits[k - 1] == '0') --k;
  int exp = 0;
  // from_chars does not accept a plus sign, so it is stepped over; a minus is left for it to read.
  // 0.25 arrives as 2.5e-01, which makes digits 25, exp -1 and n = 0, and so "0.25".
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp);
  AppendEcma(out, negative, std::string_view(digits, k), exp + 1);
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is not valid UTF-8
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
size_t Utf8Length(std::string_view s, size_t i, uint32_t& cp) {
  auto b = [&](size_t j) { return static_cast<unsigned char>(s[j]); };
  unsigned char c = b(i);
  size_t n;
  // C0 and C1 could only begin overlong forms, and bytes above F4 only code points past U+10FFFF,
  // so neither counts as a lead byte.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; the test also keeps b(i + j) within
  // bounds.
  if (i + n > s.size()) return 0;
  for (size_t j = 1; j < n; ++j) {
    if ((b(i + j) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + j) & 0x3F);
  }
  // A good lead byte does not rule out every bad form: E0 80 80 decodes to 0, and F4 90 80 80 to
  // 0x110000.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp < 0xE000) return 0;
  return n;
}

}  // namespace

std::string FormatDouble(double d) {
  std::string out;
  AppendShortest(out, d);
  return out;
}

// The shortest digits depend on the type: 0.1f gives 0.1 here, while the same value widened to
// double would give 0.10000000149011612.
std::string FormatFloat(float f) {
  std::string out;
  AppendShortest(out, f);
  return out;
}

// Bytes copied as they stand: printable ASCII but the quote, the backslash and <, >, &.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) {
    plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
  return plain;
}();

// The output is valid UTF-8 whatever bytes s holds. Plain runs are copied whole; a byte that ends
// a run is either escaped or taken as the start of a UTF-8 sequence.
void AppendEscaped(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && kPlain[static_cast<unsigned char>(s[i])]) ++i;
    out.append(s.data() + start, i - start);
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = Utf8Length(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      // Both are valid in JSON, but older JavaScript takes them as line ends inside a string
      // literal.
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  out += '"';
}

// ---------------------------------------------------------------------------------------------
// Writer

void Writer::newline() {
  // The indent follows the containers open at the moment of the call, so the order relative to
  // push_back and pop_back matters. With indent_ 2 and two open containers the line starts with
  // four spaces.
  if (indent_ == 0) return;
  out_ += '\n';
  out_.append(static_cast<size_t>(indent_) * stack_.size(), ' ');
}

// Runs before the text of a value. After a key, startKey has already written the comma and the
// line break, so only the flag is cleared. In an array, count tells whether a comma is due; at the
// top level nothing is written.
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

// Needs a matching beginObject, since stack_.back() requires an open level. The pop comes before
// newline so that the brace gets the indent of the level outside; an empty object stays {} on one
// line.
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

// The member is counted here because beforeValue returns early for the value after a key and does
// not count it. Needs an open object on stack_.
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
  // The longest int64_t takes 20 characters with its sign, so the buffer suffices and ec needs no
  // check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, end);
}

void Writer::number(double d) {
  beforeValue();
  AppendShortest(out_, d);
}

// Without this overload a float would be widened to double and written with the longer digits
// shown at FormatFloat.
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

// Recursion follows the nesting of v, and members come out in their stored order, so a parsed text
// keeps the order of its keys.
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
  // Without an indent the text goes in as one piece. It is not checked, so the caller must pass
  // one complete JSON value.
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

// The text must already be escaped or formatted; only the separators are added here.
void Writer::rawScalar(std::string_view text) {
  beforeValue();
  out_.append(text);
}

// ---------------------------------------------------------------------------------------------
// Decoding

bool DecodeContext::fail(std::string msg) {
  // The first mismatch is the one reported. True tells the caller to stop, which is so only in
  // Strict mode.
  if (error.empty()) error = std::move(msg);
  return mode == Mode::Strict;
}

std::string_view KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return "bool";
    case Value::Kind::Number:
      return "number";
    case Value::Kind::String:
      return "string";
    case Value::Kind::Array:
      return "array";
    case Value::Kind::Object:
      return "object";
  }
  return "value";
}

namespace {

// "cannot decode number 3.5 into int64": a number's own text is named when a scalar member
// rejects it, which is what a reader of the log needs to see.
bool Reject(DecodeContext& cx, Value::Kind kind, std::string_view literal, std::string_view type) {
  std::string msg = "cannot decode ";
  msg += KindName(kind);
  if (!literal.empty()) {
    msg += ' ';
    msg += literal;
  }
  msg += " into ";
  msg += type;
  // The reverse of cx.fail: false makes the decoder stop, and true lets it go on with the member
  // left as it was.
  return !cx.fail(std::move(msg));
}

// A scalar member meets a value of another kind.
bool MismatchScalar(Reader& r, std::string_view type, DecodeContext& cx) {
  // A number has to be read to get its text for the message, and is then already consumed; the
  // other kinds are left for skipValue below.
  if (r.peek() == Value::Kind::Number) {
    std::string_view lit;
    if (!r.readNumber(lit)) return false;
    return Reject(cx, Value::Kind::Number, lit, type);
  }
  if (r.failed()) return false;
  // In Strict mode decoding ends here. Otherwise the whole value, nested or not, is skipped, so
  // that the reader stands where the next comma or bracket is expected.
  if (!Reject(cx, r.peek(), {}, type)) return false;
  return r.skipValue();
}

// Reads a non-finite double that Druid writes as text; false for any other text.
bool NonFiniteText(const std::string& s, double& out) {
  if (s == "NaN") {
    out = std::numeric_limits<double>::quiet_NaN();
  } else if (s == "Infinity") {
    out = std::numeric_limits<double>::infinity();
  } else if (s == "-Infinity") {
    out = -std::numeric_limits<double>::infinity();
  } else {
    return false;
  }
  return true;
}

template <class I>
bool DecodeInteger(Reader& r, I& out, std::string_view type, DecodeContext& cx) {
  if (r.peek() != Value::Kind::Number) return MismatchScalar(r, type, cx);
  std::string_view lit;
  if (!r.readNumber(lit)) return false;
  I parsed{};
  auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), parsed);
  // Both tests are needed: 2147483648 into an int sets ec, while 3.5 and 1e3 parse as 3 and 1 and
  // stop short of the end. out is written only after both pass.
  if (ec != std::errc() || p != lit.data() + lit.size()) {
    return Reject(cx, Value::Kind::Number, lit, type);
  }
  out = parsed;
  return true;
}

// float32 and float64 members: a number, or one of the texts of a non-finite value.
bool ReadFloatText(Reader& r, double& out, std::string_view type, DecodeContext& cx,
                   bool& decoded) {
  // A true result does not by itself mean that out was set, as a text refused outside Strict mode
  // returns true as well. decoded tells the two apart, so that the caller can keep the member's
  // old value.
  decoded = false;
  std::string text;
  if (!r.readString(text)) return false;
  if (!NonFiniteText(text, out)) return Reject(cx, Value::Kind::String, {}, type);
  decoded = true;
  return true;
}

}  // namespace

// Unlike MismatchScalar, this names only the kind of a number and not its text, and leaves the
// number to skipValue.
bool Mismatch(Reader& r, std::string_view type, DecodeContext& cx) {
  if (r.failed()) return false;
  if (!Reject(cx, r.peek(), {}, type)) return false;
  return r.skipValue();
}

bool DecodeScalar(Reader& r, std::string& out, DecodeContext& cx) {
  if (r.peek() != Value::Kind::String) return MismatchScalar(r, "text", cx);
  return r.readString(out);
}

bool DecodeScalar(Reader& r, bool& out, DecodeContext& cx) {
  if (r.peek() != Value::Kind::Bool) return MismatchScalar(r, "bool", cx);
  return r.readBool(out);
}

bool DecodeScalar(Reader& r, int64_t& out, DecodeContext& cx) {
  return DecodeInteger(r, out, "int64", cx);
}

bool DecodeScalar(Reader& r, int& out, DecodeContext& cx) {
  return DecodeInteger(r, out, "int", cx);
}

bool DecodeScalar(Reader& r, double& out, DecodeContext& cx) {
  Value::Kind kind = r.peek();
  if (kind == Value::Kind::String) {
    double d = 0;
    bool decoded = false;
    if (!ReadFloatText(r, d, "float64", cx, decoded)) return false;
    if (decoded) out = d;
    return true;
  }
  if (kind != Value::Kind::Number) return MismatchScalar(r, "float64", cx);
  std::string_view lit;
  if (!r.readNumber(lit)) return false;
  double d = NumberValue(lit);
  // NumberValue turns overflow into an infinity, so 1e999 is refused here; an infinity is accepted
  // only as text.
  if (std::isinf(d)) return Reject(cx, Value::Kind::Number, lit, "float64");
  out = d;
  return true;
}

bool DecodeScalar(Reader& r, float& out, DecodeContext& cx) {
  Value::Kind kind = r.peek();
  if (kind == Value::Kind::String) {
    double d = 0;
    bool decoded = false;
    if (!ReadFloatText(r, d, "float32", cx, decoded)) return false;
    if (decoded) out = static_cast<float>(d);
    return true;
  }
  if (kind != Value::Kind::Number) return MismatchScalar(r, "float32", cx);
  std::string_view lit;
  if (!r.readNumber(lit)) return false;
  // From the text itself: rounding a double again could land on another float.
  float f = 0;
  auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), f);
  // A result equal to the largest float may come from a somewhat larger literal, so it is measured
  // again as a double.
  if (ec != std::errc() || std::fabs(f) == std::numeric_limits<float>::max()) {
    // Beyond the largest float32 (rounding included) the value does not fit; below the
    // smallest it is the tiny value the double rounds to.
    constexpr double kFloatLimit = 3.4028235677973366e38;
    double d = NumberValue(lit);
    // 3.4028235e38 lies below the limit and is kept as the largest float, while 3.5e38 is refused.
    if (std::fabs(d) >= kFloatLimit) return Reject(cx, Value::Kind::Number, lit, "float32");
    // With the large values gone, ec can only mean underflow: 1e-50 becomes 0.
    if (ec != std::errc()) f = static_cast<float>(d);
  }
  out = f;
  return true;
}

Result<void> CheckJson(std::string_view text) {
  Reader r(text);
  if (!r.skipValue() || !r.atEnd()) return Fail(r.error());
  return {};
}

Result<void> DecodeOutcome(std::string_view text, const Reader& r, const DecodeContext& cx) {
  // A syntax error takes precedence over a mismatch recorded before it. Outside Strict mode a
  // mismatch is no failure here and stays in cx.error for the caller.
  if (r.failed()) return Fail(r.error());
  if (cx.mode == Mode::Strict && !cx.error.empty()) {
    // Decoding stopped at the mismatch; text that is not JSON further on still comes first.
    if (auto json = CheckJson(text); !json) return json;
    return Fail("json: " + cx.error);
  }
  return {};
}

namespace {

// Folds ASCII letters only; other bytes must be identical.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Two passes, so that an exact name wins over an earlier one that differs only in case: with the
// keys ID and id, "id" gives 1 and "Id" gives 0. The result is an index into keys, or -1 for an
// unknown key.
int MatchKey(std::string_view key, const std::string_view* keys, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < n; ++i) {
    if (EqualFoldAscii(keys[i], key)) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace platform::json
