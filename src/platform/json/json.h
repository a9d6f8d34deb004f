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
// Dynamic value: "any JSON value" members. Numbers are held as doubles; integer and float32
// members are decoded from the number's text, so they are exact all the same.

class Value;
using Array = std::vector<Value>;
using Object = std::vector<std::pair<std::string, Value>>;  // in document order

struct Number {
  double value = 0;
};

class Value {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(double d) : v_(Number{d}) {}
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
  // A value already in this writer's compact form (a RawList's text): copied as it stands, or
  // laid out again when indenting.
  void raw(std::string_view compactJson);
  // For that laying out: a key (quotes included) or a scalar in the writer's form already.
  void rawKey(std::string_view quoted);
  void rawScalar(std::string_view text);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }
  // Room for a text of about this size, so that a big one is not copied while it grows.
  void reserve(size_t bytes) { out_.reserve(bytes); }
  // Empty again, keeping the room already taken.
  void clear() {
    out_.clear();
    stack_.clear();
    afterKey_ = false;
  }

 private:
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
};

// A JSON list kept as the text the writer gives it in compact form, for rows that pass through
// unread: as a tree of values they would take several times the size of their text. Decoding
// it accepts what a list of Values accepts (null leaves it empty); writing it gives the same
// bytes as writing that list.
struct RawList {
  std::string text = "[]";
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
  M T::* ptr;
  Omit omit;
};

template <class T, class M>
constexpr MemberDecl<T, M> Member(std::string_view key, M T::* ptr, Omit omit = Always) {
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
  } else if constexpr (std::is_same_v<T, RawList>) {
    w.raw(v.text);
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

// About the compact size of `v` as written, counting only what makes a text big (the RawList
// rows of a scan reply, strings and lists of them); Encode reserves it up front.
template <class T>
size_t SizeHint(const T& v) {
  constexpr size_t kSmall = 8;  // a number, a key, punctuation
  if constexpr (std::is_same_v<T, RawList>) {
    return v.text.size() + 1;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.size() + 3;
  } else if constexpr (IsVector<T>::value) {
    size_t n = 2;
    for (const auto& e : v) n += SizeHint(e);
    return n;
  } else if constexpr (IsOptional<T>::value) {
    return v ? SizeHint(*v) : kSmall;
  } else if constexpr (HasShape<T>::value) {
    size_t n = 2;
    std::apply([&](const auto&... decl) { ((n += kSmall + SizeHint(v.*(decl.ptr))), ...); },
               Shape<T>::fields);
    return n;
  } else {
    return kSmall;
  }
}

template <class T>
std::string Encode(const T& v, int indent = 0) {
  Writer w(indent);
  // Only worth it for big texts. The estimate leaves out some punctuation, hence the margin;
  // room that is never written takes no memory, while an estimate that falls short costs a
  // copy into twice the room.
  if (size_t hint = SizeHint(v); hint > 4096) w.reserve(hint + hint / 8);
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
// Text that is not JSON fails either mode with the parser's error (which is reported rather
// than a mismatch), and in lenient mode leaves `out` untouched.
//
// The decoder reads the text once, front to back, straight into the records: no tree of the
// whole document is built first, which for a big scan reply would take several times the size
// of its text. Only members that hold any JSON value get a tree, of their own part of the text.

enum class Mode { Strict, Lenient };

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
  bool hex4(uint32_t& cp);
  bool enter(char open);
  bool next(char close, bool& more);

  std::string_view s_;
  size_t pos_ = 0;
  int depth_ = 0;
  // Per open container: whether an element was read, so a comma is expected before the next.
  std::vector<bool> started_;
  std::string error_;
  std::string scratch_;  // string text while transcoding
};

struct DecodeContext {
  Mode mode = Mode::Strict;
  std::string error;           // first mismatch seen
  Writer scratch{0};           // a RawList is laid out here, then copied at its exact size
  bool fail(std::string msg);  // records the mismatch; returns true when decoding must stop
};

// Returns false when decoding must stop: a strict mismatch, or text that is not JSON.
bool DecodeScalar(Reader& r, std::string& out, DecodeContext& cx);
bool DecodeScalar(Reader& r, bool& out, DecodeContext& cx);
bool DecodeScalar(Reader& r, int64_t& out, DecodeContext& cx);
bool DecodeScalar(Reader& r, int& out, DecodeContext& cx);
bool DecodeScalar(Reader& r, float& out, DecodeContext& cx);
bool DecodeScalar(Reader& r, double& out, DecodeContext& cx);

// Records the mismatch of the value at the cursor with `type` ("a list", "int64"), and steps
// over the value when decoding goes on. Returns false when decoding must stop.
bool Mismatch(Reader& r, std::string_view type, DecodeContext& cx);

// Index of the member declaration matching `key` among `keys`, or -1.
int MatchKey(std::string_view key, const std::string_view* keys, size_t n);

std::string_view KindName(Value::Kind kind);

template <class T>
bool DecodeInto(Reader& r, T& out, DecodeContext& cx);

template <class T>
bool DecodeRecord(Reader& r, T& out, DecodeContext& cx) {
  if (r.peek() != Value::Kind::Object) return Mismatch(r, "an object", cx);
  constexpr size_t n = std::tuple_size_v<decltype(Shape<T>::fields)>;
  std::string_view keys[n];
  std::apply(
      [&](const auto&... decl) {
        size_t i = 0;
        ((keys[i++] = decl.key), ...);
      },
      Shape<T>::fields);
  r.enterObject();
  std::string key;
  while (r.nextMember(key)) {
    int idx = MatchKey(key, keys, n);
    if (idx < 0 || r.peek() == Value::Kind::Null) {
      if (!r.skipValue()) return false;
      continue;
    }
    bool ok = true;
    std::apply(
        [&](const auto&... decl) {
          int i = 0;
          (
              [&] {
                if (i++ == idx) {
                  ok = DecodeInto(r, out.*(decl.ptr), cx);
                  if (!ok && !r.failed()) cx.error = std::string(decl.key) + ": " + cx.error;
                }
              }(),
              ...);
        },
        Shape<T>::fields);
    if (!ok) return false;
  }
  return !r.failed();
}

template <class T>
bool DecodeInto(Reader& r, T& out, DecodeContext& cx) {
  if (r.peek() == Value::Kind::Null) return r.readNull();
  if constexpr (std::is_same_v<T, Value>) {
    return r.readValue(out);
  } else if constexpr (std::is_same_v<T, RawList>) {
    if (r.peek() != Value::Kind::Array) return Mismatch(r, "a list", cx);
    cx.scratch.clear();
    if (!r.transcodeValue(cx.scratch)) return false;
    out.text.assign(cx.scratch.str());
    return true;
  } else if constexpr (IsVector<T>::value) {
    if (r.peek() != Value::Kind::Array) return Mismatch(r, "a list", cx);
    T result;
    r.enterArray();
    while (r.nextElement()) {
      result.emplace_back();
      if (!DecodeInto(r, result.back(), cx)) return false;
    }
    if (r.failed()) return false;
    out = std::move(result);
    return true;
  } else if constexpr (IsStringMap<T>::value) {
    if (r.peek() != Value::Kind::Object) return Mismatch(r, "a map", cx);
    T result;
    r.enterObject();
    std::string key;
    while (r.nextMember(key)) {
      typename T::mapped_type item{};
      if (!DecodeInto(r, item, cx)) return false;
      result[key] = std::move(item);
    }
    if (r.failed()) return false;
    out = std::move(result);
    return true;
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type item{};
    if (!DecodeInto(r, item, cx)) return false;
    out = std::move(item);
    return true;
  } else if constexpr (IsSharedPtr<T>::value) {
    auto item = std::make_shared<typename T::element_type>();
    if (!DecodeInto(r, *item, cx)) return false;
    out = std::move(item);
    return true;
  } else if constexpr (HasShape<T>::value) {
    return DecodeRecord(r, out, cx);
  } else {
    return DecodeScalar(r, out, cx);
  }
}

// The parser's error when the text is not JSON.
Result<void> CheckJson(std::string_view text);

// The outcome of one decode: a strict mismatch is reported only when the text is JSON, so text
// that is not JSON always fails with the parser's error.
Result<void> DecodeOutcome(std::string_view text, const Reader& r, const DecodeContext& cx);

template <class T>
Result<void> Decode(std::string_view text, T& out, Mode mode = Mode::Strict) {
  // Lenient decoding must leave `out` untouched when the text is not JSON.
  if (mode == Mode::Lenient) {
    if (auto json = CheckJson(text); !json) return json;
  }
  Reader r(text);
  DecodeContext cx{mode, {}};
  if (DecodeInto(r, out, cx)) r.atEnd();
  return DecodeOutcome(text, r, cx);
}

}  // namespace platform::json
