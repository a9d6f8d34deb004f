// The reply helpers of every endpoint: the error envelope and the JSON result.
#include "app/http_handler.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using platform::http::Request;
using platform::http::Response;

// With a null error handleError returns false and leaves the response at its defaults, so a caller
// can test the result and go on to write its own reply.
TEST(HandleErrorTest, NoErrorWritesNothing) {
  Response w;
  EXPECT_FALSE(app::handleError(w, nullptr, 400));
  EXPECT_EQ(w.status, 200);
  EXPECT_TRUE(w.headers.all().empty());
  EXPECT_EQ(w.body, "");
}

TEST(HandleErrorTest, EnvelopeAsPlainTextWithALineFeed) {
  struct Case {
    const char* msg;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"step param missing in query", 400,
       R"({"data":null,"total":0,"limit":0,"offset":0,"errors":[{"code":400,"msg":"step param missing in query"}]})"
       "\n"},
      {"bad <service> & co", 400,
       R"({"data":null,"total":0,"limit":0,"offset":0,"errors":[{"code":400,"msg":"bad \u003cservice\u003e \u0026 co"}]})"
       "\n"},
      {"zero code is left out", 0,
       R"({"data":null,"total":0,"limit":0,"offset":0,"errors":[{"msg":"zero code is left out"}]})"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    Response w;
    platform::Error error{c.msg};
    EXPECT_TRUE(app::handleError(w, &error, c.status));
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.body, c.body);
  }
}

// An absent, empty or exactly "false" value gives the compact form. The comparison is literal, so
// "0" and "False" still indent, and of a repeated parameter the first value decides:
// pretty=1&pretty=false indents.
TEST(WriteJsonTest, PrettyParameterSelectsTheIndentedForm) {
  struct Case {
    const char* query;
    bool indented;
  };
  const Case cases[] = {
      {"", false},
      {"pretty=false", false},
      {"pretty=", false},
      {"pretty=true", true},
      {"pretty=0", true},
      {"pretty=False", true},
      {"pretty=1&pretty=false", true},
  };
  const std::map<std::string, std::vector<int64_t>> result = {{"counts", {1, 2}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Request r;
    r.rawQuery = c.query;
    Response w;
    app::writeJSON(w, r, result);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
    // The indented form uses four spaces a level, and neither form ends in a line feed, unlike the
    // error envelope.
    EXPECT_EQ(w.body, c.indented ? "{\n    \"counts\": [\n        1,\n        2\n    ]\n}"
                                 : R"({"counts":[1,2]})");
  }
}

}  // namespace
