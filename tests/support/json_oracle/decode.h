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
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "json_oracle/reader.h"
#include "json_oracle/shared.h"

namespace json_oracle {

enum class Mode { Strict, Lenient };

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

}  // namespace json_oracle
