// Reply compression: which encoding a request gets, and the reply the layer leaves behind.
#include "platform/http/compression.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "platform/http/content_sniff.h"
#include "run_awaitable.h"

namespace {

using platform::http::Encoding;
using platform::http::Request;
using platform::http::Response;

// Inflates a whole gzip (window bits 31) or raw DEFLATE (-15) stream; nullopt when it is not one.
std::optional<std::string> Inflate(const std::string& data, int windowBits) {
  // Zeroing the struct leaves zalloc, zfree and opaque null, which makes zlib use its own
  // allocator, and gives inflateInit2 an empty input to start from.
  z_stream s{};
  if (inflateInit2(&s, windowBits) != Z_OK) return std::nullopt;
  // The 64 KiB buffer is a hard ceiling: a stream that inflates to more cannot reach its end here
  // and comes back as nullopt. The largest body below is 3000 bytes.
  std::string out(1 << 16, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  // Z_FINISH asks for the whole stream in this one call, so a truncated stream yields an error
  // code instead of Z_STREAM_END.
  int rc = inflate(&s, Z_FINISH);
  // Leftover input means bytes follow the end of the stream, which also counts as not whole.
  bool whole = rc == Z_STREAM_END && s.avail_in == 0;
  out.resize(s.total_out);
  inflateEnd(&s);
  if (!whole) return std::nullopt;
  return out;
}

TEST(ChooseEncodingTest, FirstExactEntryWins) {
  struct Case {
    const char* acceptEncoding;
    const char* upgrade;
    Encoding want;
  };
  // Entries are tried left to right, trimmed of spaces and tabs, then compared whole and
  // case-sensitively. "br, deflate ,gzip" passes over br and stops at deflate; "gzip;q=1.0,
  // deflate" gives Deflate because the parameter keeps the first entry from matching.
  const Case cases[] = {
      {"", "", Encoding::Identity},
      {"gzip, deflate, br", "", Encoding::Gzip},
      {"deflate", "", Encoding::Deflate},
      {"br, deflate ,gzip", "", Encoding::Deflate},
      {" \tgzip\t ", "", Encoding::Gzip},
      {"br", "", Encoding::Identity},
      {"gzip;q=1.0", "", Encoding::Identity},
      {"gzip;q=1.0, deflate", "", Encoding::Deflate},
      {"GZIP", "", Encoding::Identity},
      {"x-gzip, *", "", Encoding::Identity},
      {"gzip", "websocket", Encoding::Identity},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.acceptEncoding) + " / upgrade " + c.upgrade);
    EXPECT_EQ(platform::http::ChooseEncoding(c.acceptEncoding, c.upgrade), c.want);
  }
}

TEST(CompressionTest, ReplyIsAClosedStreamOfTheChosenEncoding) {
  struct Case {
    const char* name;
    const char* acceptEncoding;
    std::string body;
    const char* contentType;  // set by the handler; "" for none
    const char* wantEncoding;
    const char* wantContentType;
  };
  const std::string json(3000, 'x');
  const Case cases[] = {
      {"gzip", "gzip", json, "application/json", "gzip", "application/json"},
      {"deflate", "deflate", json, "application/json", "deflate", "application/json"},
      {"empty body still closes the stream", "gzip", "", "", "gzip", ""},
      {"sniffed type when none is set", "deflate", "<html><p>hi", "", "deflate",
       "text/html; charset=utf-8"},
      {"identity", "br", json, "application/json", "", "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.headers.add("Accept-Encoding", c.acceptEncoding);
    // A value no case sends, so a handler that never ran cannot pass for one that saw the header
    // removed.
    std::string seenAcceptEncoding = "unset";
    auto layer =
        platform::http::Compression([&](Request& req, Response& w) -> boost::asio::awaitable<void> {
          seenAcceptEncoding = req.headers.get("Accept-Encoding");
          if (*c.contentType) w.headers.set("Content-Type", c.contentType);
          // The length of the plain body, set so that the check below can show a compressed reply
          // drops it.
          w.headers.set("Content-Length", std::to_string(c.body.size()));
          w.body = c.body;
          co_return;
        });
    Response w;
    testsupport::RunAwaitable(layer(r, w));
    // Expected for identity too: the reply depends on the request header either way, and caches
    // must know that.
    EXPECT_EQ(w.headers.get("Vary"), "Accept-Encoding");
    EXPECT_EQ(w.headers.get("Content-Encoding"), c.wantEncoding);
    // In the sniffed case the type has to come from the plain body, since deflated bytes no longer
    // start with "<html>".
    EXPECT_EQ(w.headers.get("Content-Type"), c.wantContentType);
    if (*c.wantEncoding) {
      EXPECT_EQ(seenAcceptEncoding, "");
      EXPECT_FALSE(w.headers.has("Content-Length"));
      // A zero-length reply fails even for the empty body: Inflate gives nullopt for it, which
      // differs from an engaged empty string.
      EXPECT_EQ(Inflate(w.body, std::string(c.wantEncoding) == "gzip" ? 31 : -15), c.body);
    } else {
      EXPECT_EQ(w.body, c.body);
    }
  }
}

TEST(SniffContentTypeTest, CommonSignatures) {
  struct Case {
    std::string data;
    const char* type;
  };
  // The explicit length 5 keeps the bytes after the NUL; without it the string would end at "ab"
  // and look like text. "<paragraph" guards against taking the prefix "<p" for a tag.
  const Case cases[] = {
      {"  <!doctype html><html>", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"{\"a\":1}", "text/plain; charset=utf-8"},
      {std::string("ab\0cd", 5), "application/octet-stream"},
      {"<paragraph", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(platform::http::SniffContentType(c.data), c.type);
  }
}

}  // namespace
