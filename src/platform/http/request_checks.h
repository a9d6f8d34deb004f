// What a request's header section must be for the server to read on: checked once the section is
// read, before its body, so a refused request costs no more than its header.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <cstddef>
#include <optional>
#include <string_view>

namespace platform::http {

struct HeaderBounds {
  size_t targetBytes = size_t{64} << 10;
  size_t fields = 100;
};

// The status the request is refused with, or nullopt when it may be served:
//   414 a request-target longer than `targetBytes`;
//   431 more header fields than `fields`;
//   400 an HTTP/1.1 request without exactly one Host (HTTP/1.0: at most one);
//   400 a Transfer-Encoding other than a sole "chunked", or beside a Content-Length: a body whose
//       end this server and a proxy before it could see in different places.
std::optional<boost::beast::http::status> RefusalOf(
    const boost::beast::http::request_header<>& header, const HeaderBounds& bounds);

// Whether a line of `section` (a request's header section as it arrived, up to its blank line)
// begins with a space or a tab: an obs-fold, which continues the field of the line before
// ("Transfer-Encoding:\r\n chunked"). Beast joins the two lines into one value; a proxy in front
// may read them otherwise, and then the two see a body end in different places. Such a request
// is refused with 400.
bool FoldsALine(std::string_view section);

}  // namespace platform::http
