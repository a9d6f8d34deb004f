#include "platform/json.h"

#include <charconv>
#include <cstring>
#include <limits>

namespace platform::json {

// ---------------------------------------------------------------------------------------------
// Value

const Value* Value::find(std::string_view key) const {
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
// Parser: recursive descent with a nesting limit, so hostile input cannot exhaust the stack.

namespace {

constexpr int kMaxDepth = 512;

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<Value> run() {
    skipSpace();
    Value v;
    if (!parseValue(v, 0)) return Fail(error_);
    skipSpace();
    if (pos_ != s_.size()) return Fail(at("invalid character after top-level value"));
    return v;
  }

 private:
  std::string at(std::string_view what) const {
    return std::string(what) + " at offset " + std::to_string(pos_);
  }
  bool fail(std::string_view what) {
    if (error_.empty()) error_ = at(what);
    return false;
  }
  void skipSpace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return fail("invalid literal");
    pos_ += word.size();
    return true;
  }

  bool parseValue(Value& out, int depth) {
    if (pos_ >= s_.size()) return fail("unexpected end of JSON input");
    switch (s_[pos_]) {
      case '{':
        return parseObject(out, depth + 1);
      case '[':
        return parseArray(out, depth + 1);
      case '"': {
        std::string str;
        if (!parseString(str)) return false;
        out = Value(std::move(str));
        return true;
      }
      case 't':
        if (!literal("true")) return false;
        out = Value(true);
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = Value(false);
        return true;
      case 'n':
        if (!literal("null")) return false;
        out = Value();
        return true;
      default:
        return parseNumber(out);
    }
  }

  bool parseObject(Value& out, int depth) {
    if (depth > kMaxDepth) return fail("exceeded max depth");
    ++pos_;
    Object obj;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      out = Value(std::move(obj));
      return true;
    }
    while (true) {
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '"') return fail("expected object key");
      std::string key;
      if (!parseString(key)) return false;
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return fail("expected ':' after object key");
      ++pos_;
      skipSpace();
      Value v;
      if (!parseValue(v, depth)) return false;
      obj.emplace_back(std::move(key), std::move(v));
      skipSpace();
      if (pos_ >= s_.size()) return fail("unexpected end of JSON input");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        break;
      }
      return fail("expected ',' or '}' in object");
    }
    out = Value(std::move(obj));
    return true;
  }

  bool parseArray(Value& out, int depth) {
    if (depth > kMaxDepth) return fail("exceeded max depth");
    ++pos_;
    Array arr;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      out = Value(std::move(arr));
      return true;
    }
    while (true) {
      skipSpace();
      arr.emplace_back();
      if (!parseValue(arr.back(), depth)) return false;
      skipSpace();
      if (pos_ >= s_.size()) return fail("unexpected end of JSON input");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        break;
      }
      return fail("expected ',' or ']' in array");
    }
    out = Value(std::move(arr));
    return true;
  }

  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool hex4(uint32_t& cp) {
    if (pos_ + 4 > s_.size()) return fail("invalid \\u escape");
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hexDigit(s_[pos_ + i]);
      if (h < 0) return fail("invalid \\u escape");
      cp = cp * 16 + static_cast<uint32_t>(h);
    }
    pos_ += 4;
    return true;
  }
  static void appendUtf8(std::string& out, uint32_t cp) {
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

  bool parseString(std::string& out) {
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
          appendUtf8(out, cp);
          break;
        }
        default:
          return fail("invalid escape in string");
      }
    }
  }

  bool parseNumber(Value& out) {
    size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size()) return fail("invalid number");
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
    std::string_view lit = s_.substr(start, pos_ - start);
    double d = 0;
    auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), d);
    if (ec == std::errc::result_out_of_range) {
      // Too large keeps its sign as an infinity; too small is zero.
      bool neg = lit[0] == '-';
      bool tiny = lit.find_first_of("eE") != std::string_view::npos &&
                  lit[lit.find_first_of("eE") + 1] == '-';
      d = tiny ? (neg ? -0.0 : 0.0)
               : (neg ? -std::numeric_limits<double>::infinity()
                      : std::numeric_limits<double>::infinity());
    }
    out = Value(Number{d, std::string(lit)});
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace

Result<Value> Parse(std::string_view text) { return Parser(text).run(); }

// ---------------------------------------------------------------------------------------------
// Number and text forms

namespace {

// ECMAScript Number::toString given the shortest digits and the decimal exponent `n`
// (the value is 0.d1d2...dk × 10^n).
std::string EcmaFormat(bool negative, std::string_view digits, int n) {
  std::string out;
  if (negative) out += '-';
  int k = static_cast<int>(digits.size());
  if (k <= n && n <= 21) {
    out.append(digits);
    out.append(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits.substr(0, static_cast<size_t>(n)));
    out += '.';
    out.append(digits.substr(static_cast<size_t>(n)));
  } else if (-6 < n && n <= 0) {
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
    int e = n - 1;
    out += e < 0 ? '-' : '+';
    out += std::to_string(e < 0 ? -e : e);
  }
  return out;
}

template <class F>
std::string FormatShortest(F f) {
  if (!std::isfinite(f)) return "null";
  if (f == 0) return "0";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(end - buf));
  bool negative = s[0] == '-';
  if (negative) s.remove_prefix(1);
  size_t epos = s.find('e');
  std::string_view mant = s.substr(0, epos);
  int exp = 0;
  std::from_chars(s.data() + epos + 1 + (s[epos + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  return EcmaFormat(negative, digits, exp + 1);
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is not valid UTF-8
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
size_t Utf8Length(std::string_view s, size_t i, uint32_t& cp) {
  auto b = [&](size_t j) { return static_cast<unsigned char>(s[j]); };
  unsigned char c = b(i);
  size_t n;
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
  if (i + n > s.size()) return 0;
  for (size_t j = 1; j < n; ++j) {
    if ((b(i + j) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + j) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp < 0xE000) return 0;
  return n;
}

}  // namespace

std::string FormatDouble(double d) { return FormatShortest(d); }
std::string FormatFloat(float f) { return FormatShortest(f); }

void AppendEscaped(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
        break;
      }
      ++i;
    }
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
  Level& top = stack_.back();
  if (top.count > 0) out_ += ',';
  ++top.count;
  newline();
  AppendEscaped(out_, k);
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
  out_ += FormatDouble(d);
}

void Writer::number(float f) {
  beforeValue();
  out_ += FormatFloat(f);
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

// ---------------------------------------------------------------------------------------------
// Decoding

bool DecodeContext::fail(std::string msg) {
  if (error.empty()) error = std::move(msg);
  return mode == Mode::Strict;
}

std::string_view KindName(const Value& v) {
  switch (v.kind()) {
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

bool Mismatch(const Value& v, std::string_view type, DecodeContext& cx) {
  std::string msg = "cannot decode ";
  msg += KindName(v);
  if (v.kind() == Value::Kind::Number && !v.asNumber().literal.empty()) {
    msg += ' ';
    msg += v.asNumber().literal;
  }
  msg += " into ";
  msg += type;
  return !cx.fail(std::move(msg));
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
bool DecodeInteger(const Value& v, I& out, std::string_view type, DecodeContext& cx) {
  if (v.kind() != Value::Kind::Number) return Mismatch(v, type, cx);
  const Number& n = v.asNumber();
  I parsed{};
  if (!n.literal.empty()) {
    auto [p, ec] = std::from_chars(n.literal.data(), n.literal.data() + n.literal.size(), parsed);
    if (ec != std::errc() || p != n.literal.data() + n.literal.size()) {
      return Mismatch(v, type, cx);
    }
  } else {
    if (n.value != std::floor(n.value) ||
        n.value < static_cast<double>(std::numeric_limits<I>::min()) ||
        n.value >= -static_cast<double>(std::numeric_limits<I>::min())) {
      return Mismatch(v, type, cx);
    }
    parsed = static_cast<I>(n.value);
  }
  out = parsed;
  return true;
}

}  // namespace

bool DecodeScalar(const Value& v, std::string& out, DecodeContext& cx) {
  if (v.kind() != Value::Kind::String) return Mismatch(v, "text", cx);
  out = v.asString();
  return true;
}

bool DecodeScalar(const Value& v, bool& out, DecodeContext& cx) {
  if (v.kind() != Value::Kind::Bool) return Mismatch(v, "bool", cx);
  out = v.asBool();
  return true;
}

bool DecodeScalar(const Value& v, int64_t& out, DecodeContext& cx) {
  return DecodeInteger(v, out, "int64", cx);
}

bool DecodeScalar(const Value& v, int& out, DecodeContext& cx) {
  return DecodeInteger(v, out, "int", cx);
}

bool DecodeScalar(const Value& v, double& out, DecodeContext& cx) {
  if (v.kind() == Value::Kind::String) {
    double d;
    if (!NonFiniteText(v.asString(), d)) return Mismatch(v, "float64", cx);
    out = d;
    return true;
  }
  if (v.kind() != Value::Kind::Number) return Mismatch(v, "float64", cx);
  if (std::isinf(v.asNumber().value)) return Mismatch(v, "float64", cx);
  out = v.asNumber().value;
  return true;
}

bool DecodeScalar(const Value& v, float& out, DecodeContext& cx) {
  if (v.kind() == Value::Kind::String) {
    double d;
    if (!NonFiniteText(v.asString(), d)) return Mismatch(v, "float32", cx);
    out = static_cast<float>(d);
    return true;
  }
  if (v.kind() != Value::Kind::Number) return Mismatch(v, "float32", cx);
  const Number& n = v.asNumber();
  // Beyond the largest float32 (rounding included) the value does not fit.
  constexpr double kFloatLimit = 3.4028235677973366e38;
  if (std::fabs(n.value) >= kFloatLimit) return Mismatch(v, "float32", cx);
  float f = 0;
  if (!n.literal.empty()) {
    auto [p, ec] = std::from_chars(n.literal.data(), n.literal.data() + n.literal.size(), f);
    if (ec != std::errc()) f = static_cast<float>(n.value);  // underflow: the tiny value
  } else {
    f = static_cast<float>(n.value);
  }
  out = f;
  return true;
}

namespace {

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
