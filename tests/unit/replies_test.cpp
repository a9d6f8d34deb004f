// The reply helpers of every endpoint: each API family's status of each error kind, the error
// envelope and the JSON result.
#include "replies/replies.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using platform::http::Request;
using platform::http::Response;

TEST(HandleErrorTest, NoErrorWritesNothing) {
  Response w;
  EXPECT_FALSE(replies::handleError(w, nullptr));
  EXPECT_EQ(w.status, 200);
  EXPECT_TRUE(w.headers.all().empty());
  EXPECT_EQ(w.body, "");
}

TEST(HandleErrorTest, EachFamilyGivesEachKindItsStatusInItsBody) {
  using platform::ErrorKind;
  using replies::Family;
  struct Case {
    ErrorKind kind;
    int apiV1;
    int jaeger;
    int tempo;
  };
  // /api/v1 answers every failure but an overload and a gone caller as 400, as it always has;
  // /jaeger tells the viewer whose failure it was; /tempo also tells a time-out from a failure
  // and answers an overload as a full queue.
  const Case cases[] = {
      {ErrorKind::BadParameter, 400, 400, 400},  {ErrorKind::NotFound, 400, 404, 404},
      {ErrorKind::Upstream, 400, 500, 500},      {ErrorKind::UpstreamTimeout, 400, 500, 504},
      {ErrorKind::ReplyTooLarge, 400, 500, 500}, {ErrorKind::Overload, 503, 503, 429},
      {ErrorKind::CallerGone, 499, 499, 499},
  };
  for (const auto& c : cases) {
    for (auto [family, status] : {std::pair{Family::ApiV1, c.apiV1},
                                  {Family::Jaeger, c.jaeger},
                                  {Family::Tempo, c.tempo}}) {
      SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(c.kind) << " family "
                                      << static_cast<int>(family));
      Response w;
      platform::Error error{"bad <service> & co", c.kind};
      EXPECT_TRUE(replies::handleError(w, &error, family));
      EXPECT_EQ(w.status, status);
      EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(w.headers.get("Retry-After"), c.kind == ErrorKind::Overload ? "1" : "");
      if (family == Family::Tempo) {
        // The message as it is, for a data source that shows the body in its error text; a
        // time-out in that API's own words.
        EXPECT_EQ(w.body, c.kind == ErrorKind::UpstreamTimeout ? "context deadline exceeded\n"
                                                               : "bad <service> & co\n");
        continue;
      }
      EXPECT_EQ(w.body, R"({"data":null,"total":0,"limit":0,"offset":0,"errors":[{"code":)" +
                            std::to_string(status) +
                            R"(,"msg":"bad \u003cservice\u003e \u0026 co"}]})"
                            "\n");
    }
  }
}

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
    replies::writeJSON(w, r, result);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(w.body, c.indented ? "{\n    \"counts\": [\n        1,\n        2\n    ]\n}"
                                 : R"({"counts":[1,2]})");
  }
}

}  // namespace
