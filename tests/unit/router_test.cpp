// The router's path cleaning, matching and replies for paths it does not route.
#include "platform/http/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "run_awaitable.h"

namespace {

using platform::http::Request;
using platform::http::Response;

// Paths are put in canonical form, then whole requests are sent through a router whose handlers
// and middlewares write to a shared record. A request whose path is not canonical is redirected,
// one that matches a route runs the middlewares and then the handler, and the rest get a 404 or
// 405 with nothing run. The fixture registers the middlewares before the routes, an order the
// router enforces, and its Serve helper turns a method and target into a request and returns the
// response.
TEST(CleanPathTest, CanonicalFormKeepsTrailingSlash) {
  struct Case {
    const char* path;
    const char* clean;
  };
  // A slash at the end survives, even after a dot-dot is resolved: /api/v1/x/../ gives /api/v1/,
  // but /api/./v1/. has none to keep. Dot-dot cannot climb above the root. Encoded dots are left
  // as they are, and names that merely start with dots are ordinary elements.
  const Case cases[] = {
      {"/api/v1/tags", "/api/v1/tags"},
      {"", "/"},
      {"api/v1/tags", "/api/v1/tags"},
      {"/api//v1///tags", "/api/v1/tags"},
      {"/api/./v1/.", "/api/v1"},
      {"/api/x/../v1/tags", "/api/v1/tags"},
      {"/../..", "/"},
      {"/api/v1/services/", "/api/v1/services/"},
      {"/api/v1/x/../", "/api/v1/"},
      {"/a/%2e%2e/b", "/a/%2e%2e/b"},
      {"/.hidden/..a", "/.hidden/..a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(platform::http::CleanPath(c.path), c.clean);
  }
}

// A router with two routes whose handlers record what they saw, and a middleware that records
// its turn, so a test can tell which code ran.
struct RouterFixture : testing::Test {
  platform::http::Router router;
  // What ran, in order: a middleware adds its name, a handler its route template and variables.
  std::vector<std::string> ran;

  RouterFixture() {
    // The name is copied into each closure because the handlers run long after this call has
    // returned.
    auto recordingMiddleware = [this](std::string name) {
      return [this, name](platform::http::Handler next) -> platform::http::Handler {
        return [this, name, next](Request& r, Response& w) -> boost::asio::awaitable<void> {
          // Recorded before calling next, so the order of the entries is the order of entry,
          // outermost first.
          ran.push_back(name);
          co_await next(r, w);
        };
      };
    };
    router.Use(recordingMiddleware("outer"));
    router.Use(recordingMiddleware("inner"));
    auto handler = [this](Request& r, Response& w) -> boost::asio::awaitable<void> {
      std::string seen = r.routeTemplate;
      // Values are recorded as the router stored them, which lets the tests see that they are
      // still percent-encoded.
      for (const auto& [k, v] : r.pathVars) seen += " " + k + "=" + v;
      ran.push_back(seen);
      co_return;
    };
    router.Handle("GET", "/api/v1/service/{service}/operations", handler);
    router.Handle("POST", "/api/v1/user", handler);
    router.Handle("GET", "/api/v1/traces/{traceId}", handler);
    router.Handle("GET", "/tags/{tag...}/values", handler);
  }

  // Runs one request to its end before returning, so the local request and response outlive the
  // coroutine that refers to them. An exception from the router is rethrown to the test.
  Response Serve(std::string method, std::string target) {
    Request r;
    r.method = std::move(method);
    r.target = target;
    size_t q = target.find('?');
    // Without a question mark q is npos, and substr then takes the whole target as the path.
    r.path = target.substr(0, q);
    r.rawQuery = q == std::string::npos ? "" : target.substr(q + 1);
    Response w;
    testsupport::RunAwaitable(router.Serve(r, w));
    return w;
  }
};

TEST_F(RouterFixture, MatchedRouteRunsMiddlewaresOutermostFirstWithEncodedVariables) {
  Response w = Serve("GET", "/api/v1/service/my%20svc/operations?x=1");
  EXPECT_EQ(w.status, 200);
  EXPECT_THAT(ran, testing::ElementsAre("outer", "inner",
                                        "/api/v1/service/{service}/operations service=my%20svc"));
}

TEST_F(RouterFixture, ARestVariableSpansSlashesUpToTheLiteralAfterIt) {
  struct Case {
    const char* target;
    int status;
    const char* seen;  // the handler's record, or none
  };
  // The handler sees the template without the dots, {tag} for {tag...}. /tags//values is
  // redirected to /tags/values, which then finds no route, since the variable would be empty.
  const Case cases[] = {
      {"/tags/http.method/values", 200, "/tags/{tag}/values tag=http.method"},
      {"/tags/a/b/values", 200, "/tags/{tag}/values tag=a/b"},
      // The longest that still leaves the literal after it.
      {"/tags/a/values/values", 200, "/tags/{tag}/values tag=a/values"},
      {"/tags//values", 301, nullptr},  // cleaned first, as every path
      {"/tags/values", 404, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The rows share one fixture, so entries of the row before must be cleared.
    ran.clear();
    Response w = Serve("GET", c.target);
    EXPECT_EQ(w.status, c.status);
    if (c.seen) {
      EXPECT_THAT(ran, testing::ElementsAre("outer", "inner", c.seen));
    } else {
      EXPECT_TRUE(ran.empty());
    }
  }
}

// The fixture's constructor has already added routes by the time the test body runs, so this call
// comes too late.
TEST_F(RouterFixture, AMiddlewareAfterTheFirstRouteIsRefused) {
  // Each route's chain is built when it is added, so a later middleware would be skipped.
  EXPECT_THROW(router.Use([](platform::http::Handler next) { return next; }), std::logic_error);
}

TEST_F(RouterFixture, UnroutedRequestsGetTheRouterReplyAndRunNothing) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    int status;
    // Only the headers listed are compared, and an empty value expects the header to read as
    // empty.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  // A path that fits no route gives 404; one that fits a route under another method gives 405.
  // Cleaning comes first: /api/v1/./x/../user is redirected to /api/v1/user for a POST too. In the
  // last row the path's backslash is written as %5C in the location, while the one in the query is
  // kept as sent.
  const Case cases[] = {
      {.name = "unknown path",
       .method = "GET",
       .target = "/api/v1/nothing",
       .status = 404,
       .headers = {{"Content-Type", "text/plain; charset=utf-8"},
                   {"X-Content-Type-Options", "nosniff"}},
       .body = "404 page not found\n"},
      {.name = "trailing slash is not cleaned away",
       .method = "GET",
       .target = "/api/v1/user/",
       .status = 404,
       .headers = {},
       .body = "404 page not found\n"},
      {.name = "an empty variable does not match",
       .method = "GET",
       .target = "/api/v1/traces/",
       .status = 404,
       .headers = {},
       .body = "404 page not found\n"},
      {.name = "a variable does not span a slash",
       .method = "GET",
       .target = "/api/v1/service/a/b/operations",
       .status = 404,
       .headers = {},
       .body = "404 page not found\n"},
      {.name = "wrong method",
       .method = "GET",
       .target = "/api/v1/user",
       .status = 405,
       .headers = {},
       .body = ""},
      {.name = "HEAD is not GET",
       .method = "HEAD",
       .target = "/api/v1/traces/abc",
       .status = 405,
       .headers = {},
       .body = ""},
      {.name = "methods are case-sensitive",
       .method = "post",
       .target = "/api/v1/user",
       .status = 405,
       .headers = {},
       .body = ""},
      {.name = "repeated slashes redirect with the query kept, without a body",
       .method = "GET",
       .target = "/api//v1/traces/abc?start=1&end=2",
       .status = 301,
       .headers = {{"Location", "/api/v1/traces/abc?start=1&end=2"}, {"Content-Type", ""}},
       .body = ""},
      {.name = "HEAD redirects without a body",
       .method = "HEAD",
       .target = "/api//v1/tags",
       .status = 301,
       .headers = {{"Location", "/api/v1/tags"}, {"Content-Type", ""}},
       .body = ""},
      {.name = "dot elements redirect, other methods without a body",
       .method = "POST",
       .target = "/api/v1/./x/../user",
       .status = 301,
       .headers = {{"Location", "/api/v1/user"}},
       .body = ""},
      {.name = "a backslash cannot turn the location into another host",
       .method = "GET",
       .target = "/\\evil.example//?a=\\b",
       .status = 301,
       .headers = {{"Location", "/%5Cevil.example/?a=\\b"}, {"Content-Type", ""}},
       .body = ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ran.clear();
    Response w = Serve(c.method, c.target);
    EXPECT_EQ(w.status, c.status);
    for (const auto& [name, value] : c.headers) EXPECT_EQ(w.headers.get(name), value) << name;
    EXPECT_EQ(w.body, c.body);
    // Middlewares belong to the routes' chains, so even they must leave no entry here.
    EXPECT_THAT(ran, testing::IsEmpty());
  }
}

}  // namespace
