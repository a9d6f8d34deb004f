// The one query-string reader: pairs split at "&" and ";", each pair split at its first "=",
// names and values percent-decoded with "+" as a blank; a pair that does not decode is skipped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/http/types.h"

namespace platform::http {

QueryValues ParseQuery(std::string_view rawQuery);

// Percent-decoding of one query component ("+" is a blank); nullopt for a malformed escape.
std::optional<std::string> UnescapeQueryComponent(std::string_view s);

// Percent-decoding of a path's text, where "+" stays itself; nullopt for a malformed escape.
std::optional<std::string> UnescapePathSegment(std::string_view s);

// Percent-encoding of a text as a URL query value.
std::string EscapeQueryComponent(std::string_view s);

}  // namespace platform::http
