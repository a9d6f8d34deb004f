// What a request's header section must be for the server to read on: checked once the section is
// read, before its body, so a refused request costs no more than its header.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <cstddef>
#include <optional>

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

}  // namespace platform::http
