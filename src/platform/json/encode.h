// Encode: any value, list, map or declared record written by the Writer.
#pragma once

#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>

#include "platform/json/record.h"
#include "platform/json/writer.h"
#include "platform/result.h"

namespace platform::json {

// Encoding.

template <class T>
void Write(Writer& w, const T& v);

// A container the writer refuses for its depth is closed again at once, without a walk over
// what it holds: a chain of records deeper than the limit is not followed to its end.
template <class T>
void WriteRecord(Writer& w, const T& rec) {
  w.beginObject();
  if (!w.refusing()) {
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
  }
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
  } else if constexpr (std::is_same_v<T, RawRows>) {
    w.raw(v.text());
  } else if constexpr (IsVector<T>::value) {
    w.beginArray();
    if (!w.refusing()) {
      for (const auto& e : v) Write(w, e);
    }
    w.endArray();
  } else if constexpr (IsStringMap<T>::value) {
    // std::map orders std::string keys bytewise, which is the order we promise.
    w.beginObject();
    if (!w.refusing()) {
      for (const auto& [k, e] : v) {
        w.key(k);
        Write(w, e);
      }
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
  } else if constexpr (std::is_same_v<T, RawRows>) {
    return v.text().size() + 1;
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
void EncodeInto(Writer& w, const T& v) {
  // Only worth it for big texts. The estimate leaves out some punctuation and the escapes of
  // plain strings, hence the margin, which an estimate that falls short pays for with a copy into
  // twice the room. It is kept small because room never written still takes a block: a reply
  // that fits the block its Druid reply was read into, freed by now, reuses its pages.
  if (size_t hint = SizeHint(v); hint > 4096) w.reserve(hint + hint / 32);
  Write(w, v);
}

// The text of `v`. Nesting deeper than Writer::kMaxDepth comes out as null (see Writer); a
// value that may nest that deep is encoded with TryEncode.
template <class T>
std::string Encode(const T& v, int indent = 0) {
  Writer w(indent);
  EncodeInto(w, v);
  return w.take();
}

inline std::string NestingError() {
  return "json: nesting deeper than " + std::to_string(Writer::kMaxDepth) + " levels";
}

// The text of `v`, or an error when it nests deeper than Writer::kMaxDepth: for a text sent on,
// which must be the whole value.
template <class T>
Result<std::string> TryEncode(const T& v, int indent = 0) {
  Writer w(indent);
  EncodeInto(w, v);
  if (w.failed()) return Fail(NestingError());
  return w.take();
}

// A text to send, and whether it came out indented.
struct Encoded {
  std::string text;
  bool indented = false;
};

// The text of `v` indented by `indent` while that stays within `maxIndentedBytes`, compact past
// it (and when `indent` is 0): the same members in the same order either way. The indented try
// stops at the limit, so a text too long for it costs that much writing, not its whole length.
// An error when `v` nests deeper than Writer::kMaxDepth, as with TryEncode. 0: no limit.
template <class T>
Result<Encoded> TryEncodeWithin(const T& v, int indent, size_t maxIndentedBytes) {
  if (indent != 0) {
    Writer w(indent);
    w.stopPast(maxIndentedBytes);
    EncodeInto(w, v);
    // The last line may still have gone past the limit after it started.
    if (!w.stopped() && (maxIndentedBytes == 0 || w.str().size() <= maxIndentedBytes)) {
      if (w.failed()) return Fail(NestingError());
      return Encoded{w.take(), true};
    }
  }
  auto compact = TryEncode(v);
  if (!compact) return std::unexpected(compact.error());
  return Encoded{std::move(*compact), false};
}

}  // namespace platform::json
