/*
 * Decides from a request's header section alone whether it is refused. RefusalOf looks at the
 * parsed fields and returns the status of the first check that fails, while FoldsALine needs the
 * raw text, because a joined line no longer shows in the parsed value.
 */
#include "platform/http/request_checks.h"

#include <boost/beast/core/string.hpp>
#include <iterator>

namespace platform::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

std::string_view TrimBlanksAndTabs(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool FramingIsSound(const bhttp::request_header<>& header) {
  const size_t codings = header.count(bhttp::field::transfer_encoding);
  if (codings == 0) return true;
  // Repeated fields end here, even two of "chunked", so the lookup below reads the sole one.
  if (codings > 1 || header.count(bhttp::field::content_length) > 0) return false;
  return beast::iequals(TrimBlanksAndTabs(header[bhttp::field::transfer_encoding]), "chunked");
}

}  // namespace

std::optional<bhttp::status> RefusalOf(const bhttp::request_header<>& header,
                                       const HeaderBounds& bounds) {
  if (header.target().size() > bounds.targetBytes) return bhttp::status::uri_too_long;
  if (static_cast<size_t>(std::distance(header.begin(), header.end())) > bounds.fields) {
    return bhttp::status::request_header_fields_too_large;
  }
  const size_t hosts = header.count(bhttp::field::host);
  // Beast holds the version as 11 for HTTP/1.1 and 10 for HTTP/1.0, so a missing Host passes only
  // below 11.
  if (hosts > 1 || (hosts == 0 && header.version() >= 11)) return bhttp::status::bad_request;
  if (!FramingIsSound(header)) return bhttp::status::bad_request;
  return std::nullopt;
}

bool FoldsALine(std::string_view section) {
  // Every line ends in a line feed (Beast takes no other line end); the one after the last lies
  // past the section.
  for (size_t lf = section.find('\n'); lf != std::string_view::npos && lf + 1 < section.size();
       lf = section.find('\n', lf + 1)) {
    // In "A: 1\r\n b" the line feed is at 5 and the blank at 6: a fold.
    if (section[lf + 1] == ' ' || section[lf + 1] == '\t') return true;
  }
  return false;
}

}  // namespace platform::http
