// A small content-type sniffer for replies that carry a body but no Content-Type: the common
// signatures of the WHATWG MIME Sniffing algorithm (HTML, XML, PDF, images, archives, text with
// or without a byte-order mark), else text or binary by the bytes of the first 512.
#pragma once

#include <string_view>

namespace platform::http {

std::string_view SniffContentType(std::string_view data);

}  // namespace platform::http
