// What the files of the JSON layer share among themselves, outside the public json.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::json::internal {

// The double of a number literal that the grammar accepted (reader.cpp). Too large keeps its
// sign as an infinity; too small is zero.
double NumberValue(std::string_view literal);

// The value of a hex digit, or -1.
inline int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the UTF-8 bytes of a code point (reader.cpp).
void AppendUtf8(std::string& out, uint32_t cp);

// What one escape of a JSON string came to.
enum class Escape { Decoded, BadEscape, BadUnicode };

// Decodes the escape whose backslash stands just before s[i], appends what it means to `out`
// and moves `i` past it: the one unescaper of both readers (reader.cpp). \u escapes of a
// surrogate pair make one code point; a lone surrogate half is U+FFFD. On an error `i` is where
// Reader reports it: past the letter of an unknown escape, at the four digits of a bad \u.
Escape DecodeEscape(std::string_view s, size_t& i, std::string& out);

// The length of the run at the start of `s` of bytes that a JSON text is written with as they
// stand: printable ASCII but the quote, the backslash and <, >, & (number_text.cpp).
size_t PlainPrefix(std::string_view s);

// The shortest text that reads back as the same number, laid out as ECMAScript writes numbers
// (number_text.cpp).
void AppendShortest(std::string& out, double d);
void AppendShortest(std::string& out, float f);

}  // namespace platform::json::internal
