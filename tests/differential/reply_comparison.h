// The comparison of one broker reply as decoded and written by the service's JSON layer and by
// its oracle (tests/support/json_oracle, the layer as it stood before replies were read through
// simdjson), for the differential test (json_differential.cpp) and its fuzz target
// (fuzz/fuzz_reply_differential.cpp).
//
// A text is decoded into every record a broker reply decodes into, by DecodeReply and by the
// oracle's Decode, and the two outcomes must be one: success or failure, the error text byte for
// byte, the records bit for bit, and their text as the service's writer and the oracle's write
// it, compact and indented. ReplyReader's own read (DecodeIndexed) is held to more: it may hand a
// text on to Decode, but it must never take a text the oracle refuses, nor read one to other
// values, whatever the size of the windows it indexes the text in. A difference throws Failure.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "api_v1/native_items.h"
#include "api_v1/sql_items.h"
#include "druid/queries.h"
#include "json_oracle/oracle.h"
#include "platform/json/json.h"

namespace differential {

namespace json = platform::json;
using json::Value;

struct Failure {
  std::string what;
  std::string text;
};

[[noreturn]] inline void Differs(std::string what, const std::string& text) {
  throw Failure{std::move(what), text};
}

// ---- bit-for-bit equality of decoded records ---------------------------------------------------

bool SameValue(const Value& a, const Value& b);

template <class T>
bool Same(const T& a, const T& b) {
  if constexpr (std::is_floating_point_v<T>) {
    return std::memcmp(&a, &b, sizeof a) == 0;  // -0 and 0, NaN and NaN: as the bits say
  } else if constexpr (std::is_same_v<T, Value>) {
    return SameValue(a, b);
  } else if constexpr (std::is_same_v<T, json::RawList>) {
    return a.text == b.text;
  } else if constexpr (json::IsVector<T>::value) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!Same(a[i], b[i])) return false;
    }
    return true;
  } else if constexpr (json::IsStringMap<T>::value) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (i->first != j->first || !Same(i->second, j->second)) return false;
    }
    return true;
  } else if constexpr (json::IsOptional<T>::value || json::IsSharedPtr<T>::value) {
    return static_cast<bool>(a) == static_cast<bool>(b) && (!a || Same(*a, *b));
  } else if constexpr (json::HasShape<T>::value) {
    bool same = true;
    std::apply(
        [&](const auto&... decl) { ((same = same && Same(a.*(decl.ptr), b.*(decl.ptr))), ...); },
        json::Shape<T>::fields);
    return same;
  } else {
    return a == b;
  }
}

inline bool SameValue(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Null:
      return true;
    case Value::Kind::Bool:
      return a.asBool() == b.asBool();
    case Value::Kind::Number:
      return Same(a.asNumber().value, b.asNumber().value);
    case Value::Kind::String:
      return a.asString() == b.asString();
    case Value::Kind::Array:
      return Same(a.asArray(), b.asArray());
    case Value::Kind::Object: {
      const auto &x = a.asObject(), &y = b.asObject();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (x[i].first != y[i].first || !SameValue(x[i].second, y[i].second)) return false;
      }
      return true;
    }
  }
  return false;
}

// ---- the comparison of one text as one record --------------------------------------------------

struct Counts {
  size_t texts = 0;
  size_t decodes = 0;
  size_t oracleRefused = 0;
  size_t indexedTook = 0;
  // The oracle took it, ReplyReader handed it on: for invalid UTF-8 (which simdjson refuses),
  // for nesting as deep as the limit (which the decoder's own levels may take beyond it, see
  // below), or for anything else, which is a text ReplyReader could have read itself.
  size_t handedOnUtf8 = 0;
  size_t handedOnDeep = 0;
  size_t handedOnOther = 0;
  size_t writerChecks = 0;
  std::string firstOther;
};

inline bool IsUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t extra = c < 0x80             ? 0
                         : (c & 0xE0) == 0xC0 ? 1
                         : (c & 0xF0) == 0xE0 ? 2
                         : (c & 0xF8) == 0xF0 ? 3
                                              : 4;
    if (extra == 4 || s.size() - i <= extra) return false;
    uint32_t cp = extra == 0 ? c : c & (0x3Fu >> extra);
    for (size_t k = 1; k <= extra; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    static constexpr uint32_t kShortest[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kShortest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// The deepest nesting of brackets outside strings.
inline int Depth(std::string_view s) {
  int depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (inString) {
      if (s[i] == '\\')
        ++i;
      else if (s[i] == '"')
        inString = false;
    } else if (s[i] == '"') {
      inString = true;
    } else if (s[i] == '[' || s[i] == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (s[i] == ']' || s[i] == '}') {
      --depth;
    }
  }
  return deepest;
}

// The reply reader's own read held to the oracle's outcome: what it takes, the oracle takes, and
// reads to the same values.
template <class T, class Oracle>
void CheckIndexed(const std::string& text, const T& indexed, const Oracle& oracle, bool expected,
                  const std::string& what) {
  if (!expected) Differs("ReplyReader took a text the oracle refuses" + what, text);
  if constexpr (std::is_same_v<T, Oracle>) {
    if (!Same(indexed, oracle))
      Differs("ReplyReader read other values than the oracle" + what, text);
  } else if (json::Encode(indexed) != json_oracle::Encode(oracle)) {
    Differs("ReplyReader read what the oracle writes otherwise" + what, text);
  }
}

// `Oracle` is T but for scan replies, whose records the oracle knows in their earlier form; those
// are compared by their text alone. `window`, when below ReplyReader::kWindow, is a window size
// the reply reader reads the text with once more, which must come to the same as reading it with
// the usual windows.
template <class T, class Oracle = T>
bool Check(const std::string& text, const char* record, Counts& counts, size_t window) {
  constexpr bool sameRecord = std::is_same_v<T, Oracle>;
  ++counts.decodes;
  Oracle oracle{};
  const auto expected = json_oracle::Decode(std::string_view(text), oracle);
  T indexed{};
  const bool took = json::DecodeIndexed(text, indexed);
  const auto got = json::DecodeReply<T>(text);
  const std::string where = std::string(" (") + record + ")";

  if (!expected) ++counts.oracleRefused;
  if (window < json::ReplyReader::kWindow) {
    T windowed{};
    const bool tookWindowed = json::DecodeIndexed(text, windowed, window);
    const std::string what = where + " in windows of " + std::to_string(window) + " bytes";
    if (tookWindowed != took) {
      Differs(std::string("ReplyReader ") + (tookWindowed ? "took" : "handed on") + " what it " +
                  (took ? "takes" : "hands on") + " in windows of the usual size" + what,
              text);
    }
    if (tookWindowed) CheckIndexed(text, windowed, oracle, expected.has_value(), what);
  }
  if (took) {
    ++counts.indexedTook;
    CheckIndexed(text, indexed, oracle, expected.has_value(), where);
  } else if (expected) {
    if (!IsUtf8(text)) {
      ++counts.handedOnUtf8;
    } else if (Depth(text) >= 500) {
      ++counts.handedOnDeep;
    } else {
      if (counts.handedOnOther++ == 0) counts.firstOther = std::string(record) + ": " + text;
    }
  }
  if (got.has_value() != expected.has_value()) {
    Differs(std::string("DecodeReply ") + (got ? "took" : "refused") + " what the oracle " +
                (expected ? "took" : "refused") + where,
            text);
  }
  if (!expected) {
    if (got.error().message != expected.error().message) {
      Differs("error text \"" + got.error().message + "\", the oracle's \"" +
                  expected.error().message + "\"" + where,
              text);
    }
    return took;
  }
  if constexpr (sameRecord) {
    if (!Same(*got, oracle)) Differs("DecodeReply read other values than the oracle" + where, text);
  }
  for (int indent : {0, 2}) {
    const std::string mine = json::Encode(*got, indent);
    const std::string theirs = json_oracle::Encode(oracle, indent);
    if (mine != theirs) {
      Differs("written (indent " + std::to_string(indent) + ") as\n" + mine.substr(0, 400) +
                  "\nthe oracle writes\n" + theirs.substr(0, 400) + where,
              text);
    }
  }
  return took;
}

// Every record a broker reply is decoded into; the result tells whether ReplyReader took the
// text as any of them. `window`: see Check.
inline bool CheckAll(const std::string& text, Counts& counts,
                     size_t window = json::ReplyReader::kWindow) {
  ++counts.texts;
  bool took = false;
  took |= Check<druid::ScanResults, json_oracle::ScanResults>(text, "scan", counts, window);
  took |= Check<druid::TimeseriesResults>(text, "timeseries", counts, window);
  took |= Check<std::vector<api_v1::SpanSearchAggregatesDuratonReceivedItem>>(
      text, "span aggregates", counts, window);
  took |= Check<std::vector<std::vector<std::string>>>(text, "first column", counts, window);
  took |= Check<std::vector<api_v1::TagItem>>(text, "tags", counts, window);
  took |= Check<std::vector<api_v1::ServiceItem>>(text, "services", counts, window);
  took |= Check<std::vector<api_v1::ServiceOverviewItem>>(text, "service overview", counts, window);
  took |= Check<std::vector<api_v1::TopEnpointsItem>>(text, "top endpoints", counts, window);
  took |= Check<std::vector<api_v1::ServiceExternalItem>>(text, "service external", counts, window);
  took |= Check<std::vector<api_v1::UsageItem>>(text, "usage", counts, window);
  return took;
}

}  // namespace differential
