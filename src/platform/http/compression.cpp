/*
 * Wraps a handler so that its reply body is compressed in memory once the handler has returned.
 * The request's headers pick the encoding first; when that is Identity, the handler's body passes
 * through as it is. Otherwise the finished body goes through zlib in a single call and the result
 * replaces it.
 */
#include "platform/http/compression.h"

#include <zlib.h>

#include "platform/http/content_sniff.h"
#include "platform/log/logger.h"

namespace platform::http {
namespace {

constexpr int kLevel = 6;

std::string_view TrimWhitespace(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace

Encoding ChooseEncoding(std::string_view acceptEncoding, std::string_view upgrade) {
  if (!upgrade.empty()) return Encoding::Identity;
  while (true) {
    size_t comma = acceptEncoding.find(',');
    // At the last entry comma is npos, so substr takes all that is left. "br, gzip;q=1.0, deflate"
    // passes over its first two entries and returns Deflate on the third.
    std::string_view entry = TrimWhitespace(acceptEncoding.substr(0, comma));
    if (entry == "gzip") return Encoding::Gzip;
    if (entry == "deflate") return Encoding::Deflate;
    if (comma == std::string_view::npos) return Encoding::Identity;
    acceptEncoding.remove_prefix(comma + 1);
  }
}

Result<std::string> Compress(Encoding encoding, std::string_view data) {
  // 15 window bits; +16 asks zlib for the gzip wrapper, the negative form for none at all.
  int windowBits = encoding == Encoding::Gzip ? 15 + 16 : -15;
  z_stream stream{};
  if (deflateInit2(&stream, kLevel, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail("compression: cannot start the stream");
  }
  // deflateBound gives the worst-case size for these settings, so the one Z_FINISH call has room
  // for the whole stream; the string is cut to total_out afterwards.
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) return Fail("compression: the stream did not finish");
  return out;
}

Handler Compression(Handler next) {
  return [next = std::move(next)](Request& request,
                                  Response& response) -> boost::asio::awaitable<void> {
    // Caches must not hand a compressed reply to a client that cannot read it.
    response.headers.add("Vary", "Accept-Encoding");
    Encoding encoding =
        ChooseEncoding(request.headers.get("Accept-Encoding"), request.headers.get("Upgrade"));
    if (encoding == Encoding::Identity) {
      co_await next(request, response);
      co_return;
    }
    response.headers.set("Content-Encoding", encoding == Encoding::Gzip ? "gzip" : "deflate");
    // Hidden from the inner handler, so that a nested Compression does not encode the body a
    // second time.
    request.headers.remove("Accept-Encoding");
    co_await next(request, response);

    // A length set by the handler counts the uncompressed bytes.
    response.headers.remove("Content-Length");
    // The type is sniffed before compression, while the body still shows its real first bytes.
    if (!response.body.empty() && response.headers.get("Content-Type").empty()) {
      response.headers.set("Content-Type", SniffContentType(response.body));
    }
    auto compressed = Compress(encoding, response.body);
    if (!compressed) {
      log::Error("Could not compress the reply", {log::F("error", compressed.error().message)});
      // The body is still the plain one here, so it must not be labelled as encoded.
      response.headers.remove("Content-Encoding");
      co_return;
    }
    response.body = std::move(*compressed);
  };
}

}  // namespace platform::http
