/*
 * Picks a content type from the start of a body by trying tests in a fixed order, the first match
 * winning. Markup is looked for past leading whitespace, then fixed signatures at the very first
 * byte, and whatever is left is split into text or binary by its control characters. There is no
 * failure result: empty input passes through every test and ends as plain UTF-8 text.
 */
#include "platform/http/content_sniff.h"

#include <array>

namespace platform::http {
namespace {

bool IsWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// An HTML tag start such as "<!DOCTYPE HTML" or "<p", case-insensitive, followed by a blank or ">".
bool StartsWithTag(std::string_view data, std::string_view tag) {
  // The extra byte is the terminator read below, so input that ends right after the tag name does
  // not match. Thanks to that terminator "<BR>" fails against "<B" and goes on to match "<BR".
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    char c = data[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != tag[i]) return false;
  }
  char after = data[tag.size()];
  return after == ' ' || after == '>';
}

// Below 0x20, only tab, line feed, form feed, carriage return and escape (0x1b) pass as text.
// Bytes from 0x80 up pass too, so UTF-8 is not taken for binary.
bool IsBinary(unsigned char c) {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

}  // namespace

std::string_view SniffContentType(std::string_view data) {
  data = data.substr(0, 512);

  std::string_view text = data;
  while (!text.empty() && IsWhitespace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  static constexpr std::array<std::string_view, 17> kHtmlTags = {"<!DOCTYPE HTML",
                                                                 "<HTML",
                                                                 "<HEAD",
                                                                 "<SCRIPT",
                                                                 "<IFRAME",
                                                                 "<H1",
                                                                 "<DIV",
                                                                 "<FONT",
                                                                 "<TABLE",
                                                                 "<A",
                                                                 "<STYLE",
                                                                 "<TITLE",
                                                                 "<B",
                                                                 "<BODY",
                                                                 "<BR",
                                                                 "<P",
                                                                 "<!--"};
  for (std::string_view tag : kHtmlTags) {
    if (StartsWithTag(text, tag)) return "text/html; charset=utf-8";
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";

  struct Signature {
    std::string_view prefix;
    std::string_view type;
  };
  // Each prefix is built from a C string and ends at its first zero byte; a signature containing
  // one would need an explicit length.
  static constexpr std::array<Signature, 12> kSignatures = {{
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"\xfe\xff", "text/plain; charset=utf-16be"},
      {"\xff\xfe", "text/plain; charset=utf-16le"},
      {"\xef\xbb\xbf", "text/plain; charset=utf-8"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"\xff\xd8\xff", "image/jpeg"},
      {"BM", "image/bmp"},
      {"\x1f\x8b\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
  }};
  // Matched on `data`, not `text`: "%PDF-" after a space falls through to the byte scan.
  for (const auto& s : kSignatures) {
    if (data.starts_with(s.prefix)) return s.type;
  }
  for (unsigned char c : data) {
    if (IsBinary(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace platform::http
