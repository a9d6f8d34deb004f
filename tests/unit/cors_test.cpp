// The CORS policy: preflight answers and the headers of ordinary replies.
#include "platform/http/cors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "run_awaitable.h"

namespace {

using platform::http::Headers;
using platform::http::Request;
using platform::http::Response;

// Collects the values stored under a name in the order they were added, comparing the name
// exactly, case included. A repeated header gives one element per occurrence, so an ElementsAre
// check on the result also fails when a value is doubled or out of order.
std::vector<std::string> Values(const Headers& h, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : h.all()) {
    if (n == name) out.push_back(v);
  }
  return out;
}

TEST(ParseHeaderListTest, NormalisesNames) {
  struct Case {
    const char* list;
    std::vector<std::string> names;
  };
  // Commas and spaces both end a name, and the run ", ," at the end of the last list adds no empty
  // name. A character that cannot stand in a name is dropped without splitting it, so
  // "content*type" becomes "Contenttype". A letter is raised at the start and after '-' or '_'; in
  // "x-9a" the digit takes that place, so the 'a' stays small.
  const Case cases[] = {
      {"", {}},
      {"content-type", {"Content-Type"}},
      {"x-requested-with, ACCEPT,origin", {"X-Requested-With", "Accept", "Origin"}},
      {"x_custom_name  x-9a", {"X_Custom_Name", "X-9a"}},
      {"content*type, ,", {"Contenttype"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(platform::http::ParseHeaderList(c.list), c.names);
  }
}

TEST(CorsTest, PreflightIsAnsweredByTheLayer) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> request;
    const char* allowOrigin;
    const char* allowMethods;
    const char* allowHeaders;
  };
  // A refused preflight is told from an accepted one by its empty allow values, not by its status.
  // One header outside the policy refuses the whole preflight, so its allowMethods is empty too
  // although GET itself is allowed. The method is answered in capitals: "post" comes back as
  // "POST".
  const Case cases[] = {
      {.name = "GET with content-type",
       .request = {{"Origin", "http://ui.example"},
                   {"Access-Control-Request-Method", "GET"},
                   {"Access-Control-Request-Headers", "content-type"}},
       .allowOrigin = "*",
       .allowMethods = "GET",
       .allowHeaders = "Content-Type"},
      {.name = "lower-case method, no headers",
       .request = {{"Origin", "x"}, {"Access-Control-Request-Method", "post"}},
       .allowOrigin = "*",
       .allowMethods = "POST",
       .allowHeaders = ""},
      {.name = "method not allowed",
       .request = {{"Origin", "x"}, {"Access-Control-Request-Method", "PUT"}},
       .allowOrigin = "",
       .allowMethods = "",
       .allowHeaders = ""},
      {.name = "header not allowed",
       .request = {{"Origin", "x"},
                   {"Access-Control-Request-Method", "GET"},
                   {"Access-Control-Request-Headers", "Accept, Authorization"}},
       .allowOrigin = "",
       .allowMethods = "",
       .allowHeaders = ""},
      {.name = "no origin",
       .request = {{"Access-Control-Request-Method", "GET"}},
       .allowOrigin = "",
       .allowMethods = "",
       .allowHeaders = ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.method = "OPTIONS";
    for (const auto& [n, v] : c.request) r.headers.add(n, v);
    // The flag is captured by reference and is fresh for each case, so a call to the next handler
    // in one case cannot show up in another.
    bool reachedNext = false;
    auto layer = platform::http::Cors([&](Request&, Response&) -> boost::asio::awaitable<void> {
      reachedNext = true;
      co_return;
    });
    Response w;
    testsupport::RunAwaitable(layer(r, w));
    EXPECT_FALSE(reachedNext);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "");
    // These checks stand outside the per-case expectations because refusals carry the same Vary
    // values as acceptances. A cache must keep replies apart by all three request headers,
    // whichever way the answer went.
    EXPECT_THAT(Values(w.headers, "Vary"),
                testing::ElementsAre("Origin", "Access-Control-Request-Method",
                                     "Access-Control-Request-Headers"));
    EXPECT_EQ(w.headers.get("Access-Control-Allow-Origin"), c.allowOrigin);
    EXPECT_EQ(w.headers.get("Access-Control-Allow-Methods"), c.allowMethods);
    EXPECT_EQ(w.headers.get("Access-Control-Allow-Headers"), c.allowHeaders);
    EXPECT_FALSE(w.headers.has("Access-Control-Allow-Credentials"));
    EXPECT_FALSE(w.headers.has("Access-Control-Max-Age"));
  }
}

TEST(CorsTest, OtherRequestsPassOnWithTheirReplyHeaders) {
  struct Case {
    const char* name;
    const char* method;
    const char* origin;
    const char* allowOrigin;
  };
  // The third row separates an OPTIONS request from a preflight: without
  // Access-Control-Request-Method it goes on to the handler and still gets the origin header. The
  // DELETE row also reaches the handler, but its reply gets no allowed origin.
  const Case cases[] = {
      {"GET with origin", "GET", "http://ui.example", "*"},
      {"GET without origin", "GET", "", ""},
      {"OPTIONS without a requested method is no preflight", "OPTIONS", "x", "*"},
      {"a method outside the policy", "DELETE", "x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.method = c.method;
    // An empty origin in the table means that the header is left out, not that it is sent with an
    // empty value.
    if (*c.origin) r.headers.add("Origin", c.origin);
    bool reachedNext = false;
    auto layer = platform::http::Cors([&](Request&, Response& w) -> boost::asio::awaitable<void> {
      reachedNext = true;
      // A status other than the 200 of a preflight answer shows that the handler's own status
      // survives the layer.
      w.status = 404;
      co_return;
    });
    Response w;
    testsupport::RunAwaitable(layer(r, w));
    EXPECT_TRUE(reachedNext);
    EXPECT_EQ(w.status, 404);
    // An ordinary reply varies by Origin alone; the two request headers that a preflight adds must
    // not appear here.
    EXPECT_THAT(Values(w.headers, "Vary"), testing::ElementsAre("Origin"));
    EXPECT_EQ(w.headers.get("Access-Control-Allow-Origin"), c.allowOrigin);
  }
}

}  // namespace
