// The decoder's scalar reading, mismatch reports and key matching; the templates are in json.h.
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "json_oracle/internal.h"
#include "json_oracle/oracle.h"

namespace json_oracle {

using internal::NumberValue;

bool DecodeContext::fail(std::string msg) {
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
  return !cx.fail(std::move(msg));
}

// A scalar member meets a value of another kind.
bool MismatchScalar(Reader& r, std::string_view type, DecodeContext& cx) {
  if (r.peek() == Value::Kind::Number) {
    std::string_view lit;
    if (!r.readNumber(lit)) return false;
    return Reject(cx, Value::Kind::Number, lit, type);
  }
  if (r.failed()) return false;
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
  if (ec != std::errc() || p != lit.data() + lit.size()) {
    return Reject(cx, Value::Kind::Number, lit, type);
  }
  out = parsed;
  return true;
}

// float32 and float64 members: a number, or one of the texts of a non-finite value.
bool ReadFloatText(Reader& r, double& out, std::string_view type, DecodeContext& cx,
                   bool& decoded) {
  decoded = false;
  std::string text;
  if (!r.readString(text)) return false;
  if (!NonFiniteText(text, out)) return Reject(cx, Value::Kind::String, {}, type);
  decoded = true;
  return true;
}

}  // namespace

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
  if (ec != std::errc() || std::fabs(f) == std::numeric_limits<float>::max()) {
    // Beyond the largest float32 (rounding included) the value does not fit; below the
    // smallest it is the tiny value the double rounds to.
    constexpr double kFloatLimit = 3.4028235677973366e38;
    double d = NumberValue(lit);
    if (std::fabs(d) >= kFloatLimit) return Reject(cx, Value::Kind::Number, lit, "float32");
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
  if (r.failed()) return Fail(r.error());
  if (cx.mode == Mode::Strict && !cx.error.empty()) {
    // Decoding stopped at the mismatch; text that is not JSON further on still comes first.
    if (auto json = CheckJson(text); !json) return json;
    return Fail("json: " + cx.error);
  }
  return {};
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

}  // namespace json_oracle
