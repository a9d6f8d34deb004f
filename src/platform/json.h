// The one JSON layer of the service: a dynamic value, a parser, a writer with the exact output
// rules of every body we send (API replies, Druid request bodies, log fields), and a record decoder
// with the reader rules we rely on for broker replies.
//
// Records declare their JSON shape once, by specialising `Shape<T>`:
//
//   template <> struct platform::json::Shape<UsageItem> {
//     static constexpr auto fields = std::make_tuple(
//         Member("time", &UsageItem::Time, OmitEmpty),
//         Member("timestamp", &UsageItem::Timestamp),
//         Member("count", &UsageItem::Count));
//   };
//
// and both `Encode` and `Decode` walk that declaration.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/result.h"

namespace platform::json {

// ---------------------------------------------------------------------------------------------
// Dynamic value: "any JSON value" members and pass-through rows. Numbers are held as doubles
// (with the literal's text kept, so that integer and float32 members can be decoded exactly).

class Value;
using Array = std::vector<Value>;
using Object = std::vector<std::pair<std::string, Value>>;  // in document order

struct Number {
  double value = 0;
  std::string literal;  // the text as it appeared in the document; empty when built in code
};

class Value {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(double d) : v_(Number{d, {}}) {}
  Value(Number n) : v_(std::move(n)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNull() const { return kind() == Kind::Null; }
  bool asBool() const { return std::get<bool>(v_); }
  const Number& asNumber() const { return std::get<Number>(v_); }
  const std::string& asString() const { return std::get<std::string>(v_); }
  const Array& asArray() const { return std::get<Array>(v_); }
  const Object& asObject() const { return std::get<Object>(v_); }
  Array& asArray() { return std::get<Array>(v_); }
  Object& asObject() { return std::get<Object>(v_); }

  // First member with exactly this key, or nullptr (objects only).
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

// Parses one JSON document (RFC 8259; surrounding whitespace allowed, nothing else after it).
Result<Value> Parse(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Writer. Compact when `indent` is 0; otherwise every member and element on its own line,
// indented by `indent` blanks per level, a blank after each colon, empty containers as [] / {}.
// Text is escaped HTML-safely (<, >, & as \u003c, \u003e, \u0026; U+2028/U+2029 escaped) and
// invalid UTF-8 becomes U+FFFD. Numbers are written as ECMAScript's Number::toString writes them
// for the value's own width; a non-finite number is written as null.

class Writer {
 public:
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

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline();

  std::string out_;
  int indent_;
  struct Level {
    bool object;
    int count;
  };
  std::vector<Level> stack_;
  bool afterKey_ = false;
};

// The text forms used by the writer, exposed for the few places that need a number as text.
std::string FormatDouble(double d);  // ECMAScript form; "null" when not finite
std::string FormatFloat(float f);    // shortest text that reads back as the same float32
void AppendEscaped(std::string& out, std::string_view s);  // quoted JSON string

// ---------------------------------------------------------------------------------------------
// Record declarations.

enum Omit { Always = 0, OmitEmpty = 1 };

template <class T, class M>
struct MemberDecl {
  std::string_view key;
  M T::*ptr;
  Omit omit;
};

template <class T, class M>
constexpr MemberDecl<T, M> Member(std::string_view key, M T::*ptr, Omit omit = Always) {
  return {key, ptr, omit};
}

// Specialise with `static constexpr auto fields = std::make_tuple(Member(...), ...);`
template <class T>
struct Shape;

template <class T, class = void>
struct HasShape : std::false_type {};
template <class T>
struct HasShape<T, std::void_t<decltype(Shape<T>::fields)>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

// Whether an `OmitEmpty` member is left out: empty text, zero, false, an empty list or map, an
// absent value or reference. A record held by value is never empty.
template <class M>
bool IsEmpty(const M& m) {
  if constexpr (std::is_same_v<M, std::string>) {
    return m.empty();
  } else if constexpr (std::is_same_v<M, bool>) {
    return !m;
  } else if constexpr (std::is_arithmetic_v<M>) {
    return m == 0;
  } else if constexpr (std::is_same_v<M, Value>) {
    return m.isNull();
  } else if constexpr (IsVector<M>::value || IsStringMap<M>::value) {
    return m.empty();
  } else if constexpr (IsOptional<M>::value || IsSharedPtr<M>::value) {
    return !m;
  } else {
    return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Encoding.

template <class T>
void Write(Writer& w, const T& v);

template <class T>
void WriteRecord(Writer& w, const T& rec) {
  w.beginObject();
  std::apply(
      [&](const auto&... decl) {
        (
            [&] {
              const auto& m = rec.*(decl.ptr);
              if (decl.omit == OmitEmpty && IsEmpty(m)) return;
              w.key(decl.key);
              Write(w, m);
            }(),
            ...);
      },
      Shape<T>::fields);
  w.endObject();
}

template <class T>
void Write(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, const char*>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_same_v<T, float>) {
    w.number(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.number(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.integer(static_cast<int64_t>(v));
  } else if constexpr (std::is_same_v<T, Value>) {
    w.value(v);
  } else if constexpr (IsVector<T>::value) {
    w.beginArray();
    for (const auto& e : v) Write(w, e);
    w.endArray();
  } else if constexpr (IsStringMap<T>::value) {
    // std::map orders std::string keys bytewise, which is the order we promise.
    w.beginObject();
    for (const auto& [k, e] : v) {
      w.key(k);
      Write(w, e);
    }
    w.endObject();
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
    if (v) {
      Write(w, *v);
    } else {
      w.null();
    }
  } else {
    static_assert(HasShape<T>::value, "type has no JSON shape");
    WriteRecord(w, v);
  }
}

template <class T>
std::string Encode(const T& v, int indent = 0) {
  Writer w(indent);
  Write(w, v);
  return w.take();
}

// ---------------------------------------------------------------------------------------------
// Decoding. Object keys are matched to a record's keys exactly first, then without regard to
// letter case; unknown keys are ignored; an absent or null member keeps its value. Numbers must
// fit the member's own width (an integer literal for integers, the float32 range for floats);
// the texts "NaN", "Infinity" and "-Infinity" are read into float members as those values, since
// Druid writes non-finite doubles that way. In strict mode the first mismatch fails the whole
// decode; in lenient mode a mismatching member stays as it was and the rest is still filled.

enum class Mode { Strict, Lenient };

struct DecodeContext {
  Mode mode = Mode::Strict;
  std::string error;  // first error seen
  bool fail(std::string msg);  // records the error; returns true when decoding must stop
};

bool DecodeScalar(const Value& v, std::string& out, DecodeContext& cx);
bool DecodeScalar(const Value& v, bool& out, DecodeContext& cx);
bool DecodeScalar(const Value& v, int64_t& out, DecodeContext& cx);
bool DecodeScalar(const Value& v, int& out, DecodeContext& cx);
bool DecodeScalar(const Value& v, float& out, DecodeContext& cx);
bool DecodeScalar(const Value& v, double& out, DecodeContext& cx);

// Index of the member declaration matching `key` among `keys`, or -1.
int MatchKey(std::string_view key, const std::string_view* keys, size_t n);

std::string_view KindName(const Value& v);

// Returns false when decoding must stop.
template <class T>
bool DecodeInto(const Value& v, T& out, DecodeContext& cx);

template <class T>
bool DecodeRecord(const Value& v, T& out, DecodeContext& cx) {
  if (v.kind() != Value::Kind::Object) {
    return !cx.fail(std::string("cannot decode ") + std::string(KindName(v)) + " into an object");
  }
  constexpr size_t n = std::tuple_size_v<decltype(Shape<T>::fields)>;
  std::string_view keys[n];
  std::apply(
      [&](const auto&... decl) {
        size_t i = 0;
        ((keys[i++] = decl.key), ...);
      },
      Shape<T>::fields);
  for (const auto& [k, member] : v.asObject()) {
    int idx = MatchKey(k, keys, n);
    if (idx < 0 || member.isNull()) continue;
    bool ok = true;
    std::apply(
        [&](const auto&... decl) {
          int i = 0;
          (
              [&] {
                if (i++ == idx) {
                  ok = DecodeInto(member, out.*(decl.ptr), cx);
                  if (!ok) cx.error = std::string(decl.key) + ": " + cx.error;
                }
              }(),
              ...);
        },
        Shape<T>::fields);
    if (!ok) return false;
  }
  return true;
}

template <class T>
bool DecodeInto(const Value& v, T& out, DecodeContext& cx) {
  if (v.isNull()) return true;
  if constexpr (std::is_same_v<T, Value>) {
    out = v;
    return true;
  } else if constexpr (IsVector<T>::value) {
    if (v.kind() != Value::Kind::Array) {
      return !cx.fail(std::string("cannot decode ") + std::string(KindName(v)) + " into a list");
    }
    T result;
    result.resize(v.asArray().size());
    for (size_t i = 0; i < result.size(); ++i) {
      if (!DecodeInto(v.asArray()[i], result[i], cx)) return false;
    }
    out = std::move(result);
    return true;
  } else if constexpr (IsStringMap<T>::value) {
    if (v.kind() != Value::Kind::Object) {
      return !cx.fail(std::string("cannot decode ") + std::string(KindName(v)) + " into a map");
    }
    T result;
    for (const auto& [k, e] : v.asObject()) {
      typename T::mapped_type item{};
      if (!DecodeInto(e, item, cx)) return false;
      result[k] = std::move(item);
    }
    out = std::move(result);
    return true;
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type item{};
    if (!DecodeInto(v, item, cx)) return false;
    out = std::move(item);
    return true;
  } else if constexpr (IsSharedPtr<T>::value) {
    auto item = std::make_shared<typename T::element_type>();
    if (!DecodeInto(v, *item, cx)) return false;
    out = std::move(item);
    return true;
  } else if constexpr (HasShape<T>::value) {
    return DecodeRecord(v, out, cx);
  } else {
    return DecodeScalar(v, out, cx);
  }
}

template <class T>
Result<void> DecodeValue(const Value& v, T& out, Mode mode = Mode::Strict) {
  DecodeContext cx{mode, {}};
  DecodeInto(v, out, cx);
  if (mode == Mode::Strict && !cx.error.empty()) return Fail("json: " + cx.error);
  return {};
}

template <class T>
Result<void> Decode(std::string_view text, T& out, Mode mode = Mode::Strict) {
  auto parsed = Parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  return DecodeValue(*parsed, out, mode);
}

}  // namespace platform::json
