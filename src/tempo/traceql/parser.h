// The TraceQL parser: text to a Query (ast.h), or an error that names where it stopped.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "tempo/traceql/ast.h"

namespace tempo::traceql {

// The longest query text read, in bytes.
inline constexpr size_t kMaxQueryBytes = 128 * 1024;

struct ParseError {
  std::string message;       // the whole text a caller is shown, position included
  size_t position = 0;       // byte offset into the query, at most its length
  bool unsupported = false;  // valid TraceQL outside what this service answers

  // The failure as a bad parameter (a 400 of any route).
  platform::Error ToError() const { return platform::Error{message}; }
};

// Reads `text`. A syntax error reads "invalid TraceQL query: parse error at line L, col C: …";
// a construct outside the subset reads "unsupported TraceQL: <construct> at line L, col C".
// Columns count bytes from 1. With `allowMetrics` false, a metrics stage is refused as
// unsupported (the search route answers spans, not series).
std::expected<Query, ParseError> Parse(std::string_view text, bool allowMetrics = false);

}  // namespace tempo::traceql
