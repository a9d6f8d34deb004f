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
//
// The templates below walk a record's declaration over either of two readers with one interface:
// Reader, the hand-written one whose acceptance and error texts are the rules, and ReplyReader,
// which walks the tokens simdjson finds. Broker replies go through DecodeReply, which reads with
// ReplyReader and hands any text that one does not take whole to Decode, so that both give one
// outcome for every text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/json/reader.h"
#include "platform/json/record.h"
#include "platform/json/reply_reader.h"
#include "platform/result.h"

namespace platform::json {

enum class Mode { Strict, Lenient };

struct DecodeContext {
  Mode mode = Mode::Strict;
  std::string error;           // first mismatch seen
  Writer scratch{0};           // a RawList is laid out here, then copied at its exact size
  bool fail(std::string msg);  // records the mismatch; returns true when decoding must stop
};

// Returns false when decoding must stop: a strict mismatch, or text that is not JSON. Defined
// for Reader and ReplyReader (decoder.cpp).
template <class R>
bool DecodeScalar(R& r, std::string& out, DecodeContext& cx);
template <class R>
bool DecodeScalar(R& r, bool& out, DecodeContext& cx);
template <class R>
bool DecodeScalar(R& r, int64_t& out, DecodeContext& cx);
template <class R>
bool DecodeScalar(R& r, int& out, DecodeContext& cx);
template <class R>
bool DecodeScalar(R& r, float& out, DecodeContext& cx);
template <class R>
bool DecodeScalar(R& r, double& out, DecodeContext& cx);

// Records the mismatch of the value at the cursor with `type` ("a list", "int64"), and steps
// over the value when decoding goes on. Returns false when decoding must stop.
template <class R>
bool Mismatch(R& r, std::string_view type, DecodeContext& cx);

// Index of the member declaration matching `key` among `keys`, or -1.
int MatchKey(std::string_view key, const std::string_view* keys, size_t n);

std::string_view KindName(Value::Kind kind);

template <class R, class T>
bool DecodeInto(R& r, T& out, DecodeContext& cx);

template <class R, class T>
bool DecodeRecord(R& r, T& out, DecodeContext& cx) {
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

// A RawRows, the list at the cursor: what a list of optional RawLists decodes to, in one text.
template <class R>
bool DecodeRows(R& r, RawRows& out, DecodeContext& cx) {
  if (r.peek() != Value::Kind::Array) return Mismatch(r, "a list", cx);
  if constexpr (std::is_same_v<R, ReplyReader>) {
    return r.readRows(out);
  } else {
    Writer& w = cx.scratch;
    w.clear();
    w.beginArray();
    r.enterArray();
    while (r.nextElement()) {
      const Value::Kind kind = r.peek();
      if (kind == Value::Kind::Null) {
        if (!r.readNull()) return false;
        w.null();
      } else if (kind != Value::Kind::Array) {
        if (!Mismatch(r, "a list", cx)) return false;
        // Where decoding goes on, the element is left as an optional RawList's would be: an
        // empty list.
        w.beginArray();
        w.endArray();
      } else if (!r.transcodeValue(w)) {
        return false;
      }
    }
    if (r.failed()) return false;
    w.endArray();
    out.assign(w.str());
    return true;
  }
}

template <class R, class T>
bool DecodeInto(R& r, T& out, DecodeContext& cx) {
  if (r.peek() == Value::Kind::Null) return r.readNull();
  if constexpr (std::is_same_v<T, Value>) {
    return r.readValue(out);
  } else if constexpr (std::is_same_v<T, RawList>) {
    if (r.peek() != Value::Kind::Array) return Mismatch(r, "a list", cx);
    if constexpr (std::is_same_v<R, ReplyReader>) {
      if (!r.readCompact(out.text)) return false;
    } else {
      cx.scratch.clear();
      if (!r.transcodeValue(cx.scratch)) return false;
      out.text.assign(cx.scratch.str());
    }
    return true;
  } else if constexpr (std::is_same_v<T, RawRows>) {
    return DecodeRows(r, out, cx);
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
  DecodeContext cx;
  cx.mode = mode;
  if (DecodeInto(r, out, cx)) r.atEnd();
  return DecodeOutcome(text, r, cx);
}

// Strict decoding of a broker reply into a fresh record: the outcome of Decode for every text,
// error texts included. The reply is read through simdjson's index of its tokens (ReplyReader);
// whatever that read does not take whole goes to Decode from the start: text that is not JSON,
// text simdjson refuses (invalid UTF-8, beyond its size), nesting deeper than the limit, and a
// value that does not fit its member, whose error Decode words. Those are failures but for
// invalid UTF-8, which Decode takes and the writer writes as U+FFFD.
//
// `text` is read where it lies when its string keeps kReplyPadding bytes of room past its end
// (the HTTP client's reply bodies do), and from a copy otherwise.
template <class T>
Result<T> DecodeReply(const std::string& text);

// DecodeReply's read through ReplyReader alone: true, with `out` filled, when it takes the whole
// text; false when the text is to go to Decode (`out` is then half filled). `window`: see
// ReplyReader.
template <class T>
bool DecodeIndexed(const std::string& text, T& out, size_t window = ReplyReader::kWindow) {
  ReplyReader r(text, window);
  DecodeContext cx;
  return DecodeInto(r, out, cx) && r.atEnd() && cx.error.empty();
}

template <class T>
Result<T> DecodeReply(const std::string& text) {
  {
    T out{};
    if (DecodeIndexed(text, out)) return out;
  }
  T out{};
  if (auto ok = Decode(std::string_view(text), out); !ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace platform::json
