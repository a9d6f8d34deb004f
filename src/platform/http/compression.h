// Reply compression: gzip or raw DEFLATE (no zlib wrapper) at level 6, chosen by an exact entry
// of the request's Accept-Encoding. Every reply says "Vary: Accept-Encoding", compressed or not.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/types.h"
#include "platform/result.h"

namespace platform::http {

enum class Encoding { Identity, Gzip, Deflate };

// The first comma-separated entry, trimmed, that is exactly "gzip" or "deflate" (an entry with
// parameters such as "gzip;q=1.0" does not count); Identity when there is none or when the
// request asks for a protocol upgrade.
Encoding ChooseEncoding(std::string_view acceptEncoding, std::string_view upgrade);

// The whole stream, closed: an empty input still gives a valid, empty stream.
Result<std::string> Compress(Encoding encoding, std::string_view data);

Handler Compression(Handler next);

}  // namespace platform::http
