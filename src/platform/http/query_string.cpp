/*
 * Turns query strings into decoded name-value pairs and escapes text for them. ParseQuery cuts the
 * raw text into pairs, names and values first and decodes each piece afterwards, so an escaped
 * separator such as "%26" stays data. The two decoders share one loop and differ only in how it
 * reads a plus sign.
 */
#include "platform/http/query_string.h"

namespace platform::http {
namespace {

// Gives -1 for a character that is no hex digit; callers test for it before combining digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

}  // namespace

namespace {

std::optional<std::string> unescape(std::string_view s, bool plusIsBlank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;  // truncated escape
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // Both digits are valid here: "%2F" gives 2 * 16 + 15 = 47, a slash. The decoded byte is not
      // scanned again, so "%2541" becomes "%41".
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> UnescapeQueryComponent(std::string_view s) { return unescape(s, true); }

std::optional<std::string> UnescapePathSegment(std::string_view s) { return unescape(s, false); }

std::string EscapeQueryComponent(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that a byte above 127 still shifts to a table index of 0 to 15: 0xE9 gives "%E9".
  for (unsigned char c : s) {
    if (IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

QueryValues ParseQuery(std::string_view rawQuery) {
  QueryValues values;
  while (!rawQuery.empty()) {
    size_t end = rawQuery.find_first_of("&;");
    std::string_view pair = rawQuery.substr(0, end);
    // Without a further separator the rest becomes empty, which ends the loop.
    rawQuery = end == std::string_view::npos ? std::string_view() : rawQuery.substr(end + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view rawName = pair.substr(0, eq);
    std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto name = UnescapeQueryComponent(rawName);
    auto value = UnescapeQueryComponent(rawValue);
    if (!name || !value) continue;
    values.emplace_back(std::move(*name), std::move(*value));
  }
  return values;
}

}  // namespace platform::http
