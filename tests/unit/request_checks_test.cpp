// Which header sections the server refuses before reading a body, and with which status.
#include "platform/http/request_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

namespace bhttp = boost::beast::http;
using platform::http::FoldsALine;
using platform::http::HeaderBounds;
using platform::http::RefusalOf;

// Header sections are built in memory and given to RefusalOf, which answers with the status to
// refuse them with, or nullopt to let them through. The rows cover size bounds, the Host field and
// Transfer-Encoding. Folded lines are checked separately by FoldsALine on the raw text, because a
// parsed header no longer shows them.
TEST(RequestChecks, RefusesOversizeAndAmbiguousHeaders) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    // Beast's form of the version: major times ten plus minor, so 11 is HTTP/1.1.
    unsigned version;
    std::string target;
    Fields fields;
    std::optional<bhttp::status> want;
  };
  // Both bounds are inclusive: a slash and 15 letters make 16 bytes and pass, 17 bytes are
  // refused; three fields pass and a fourth is refused.
  const HeaderBounds bounds{.targetBytes = 16, .fields = 3};
  const auto bad = bhttp::status::bad_request;
  // HTTP/1.1 needs exactly one Host, while HTTP/1.0 may leave it out but not repeat it. The one
  // transfer coding accepted is a lone chunked, in any letter case and with blanks around it, and
  // not beside a Content-Length.
  const Case cases[] = {
      {"plain", 11, "/api/v1/x", {{"Host", "h"}}, std::nullopt},
      {"target at the bound", 11, "/" + std::string(15, 'a'), {{"Host", "h"}}, std::nullopt},
      {"target over it",
       11,
       "/" + std::string(16, 'a'),
       {{"Host", "h"}},
       bhttp::status::uri_too_long},
      {"fields at the bound", 11, "/", {{"Host", "h"}, {"A", "1"}, {"B", "2"}}, std::nullopt},
      {"fields over it",
       11,
       "/",
       {{"Host", "h"}, {"A", "1"}, {"B", "2"}, {"C", "3"}},
       bhttp::status::request_header_fields_too_large},
      {"HTTP/1.1 without Host", 11, "/", {}, bad},
      {"two Host fields", 11, "/", {{"Host", "a"}, {"Host", "b"}}, bad},
      {"HTTP/1.0 without Host", 10, "/", {}, std::nullopt},
      {"HTTP/1.0 with two Host fields", 10, "/", {{"Host", "a"}, {"Host", "b"}}, bad},
      {"chunked", 11, "/", {{"Host", "h"}, {"Transfer-Encoding", " Chunked "}}, std::nullopt},
      {"chunked, gzip", 11, "/", {{"Host", "h"}, {"Transfer-Encoding", "chunked, gzip"}}, bad},
      {"gzip, chunked", 11, "/", {{"Host", "h"}, {"Transfer-Encoding", "gzip, chunked"}}, bad},
      {"two codings fields",
       11,
       "/",
       {{"Host", "h"}, {"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}},
       bad},
      {"chunked beside a length",
       11,
       "/",
       {{"Host", "h"}, {"Transfer-Encoding", "chunked"}, {"Content-Length", "3"}},
       bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bhttp::request_header<> header;
    header.version(c.version);
    header.method(bhttp::verb::get);
    header.target(c.target);
    // insert keeps an earlier field of the same name, where set would replace it and the rows with
    // two Host or Transfer-Encoding fields would test only one.
    for (const auto& [name, value] : c.fields) header.insert(name, value);
    EXPECT_EQ(RefusalOf(header, bounds), c.want);
  }
}

// A folded line in the section as it arrived: Beast would join it to the field before, so the
// value a proxy saw ("" for a folded Transfer-Encoding) is not the one read here ("chunked").
TEST(RequestChecks, FindsAFoldedLineAnywhereInTheSection) {
  // A line counts as folded when a space or tab comes straight after a line feed, even if the line
  // holds nothing else. Blanks inside a line, as in the second row, do not count.
  const std::pair<const char*, bool> cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-A: one two\t three\r\n\r\n", false},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:\r\n chunked\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n\t2\r\n\r\n", true},
      {"GET / HTTP/1.1\r\n Host: h\r\n\r\n", true},  // before the first field
      {"GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n  \r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: h\n X-A: 1\r\n\r\n", true},  // after a bare line feed
  };
  for (const auto& [section, folds] : cases) {
    SCOPED_TRACE(section);
    EXPECT_EQ(FoldsALine(section), folds);
  }
}

}  // namespace
