// The Druid client's native and SQL calls against a loopback broker: the URL and body each exchange
// sends, the debug copies, how a reply becomes a result or an error, the log line before sending,
// the time limit, and that a slow exchange never holds up a concurrent one.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "druid/client.h"
#include "druid/exchange.h"
#include "druid/filters.h"
#include "druid/queries.h"
#include "loopback_server.h"
#include "platform/json/json.h"
#include "platform/log/logger.h"

namespace {

namespace asio = boost::asio;
using testsupport::CannedReply;
using testsupport::IoThreads;
using testsupport::LoopbackServer;
using testsupport::SeenRequest;
using namespace std::chrono_literals;

// A native query whose encoded form is given by the test, and a decoder that the test scripts.
class ScriptedQuery final : public druid::Query {
 public:
  void setup() override { setUp = true; }
  // Fails unless setup ran first, so each successful native exchange in these tests also proves
  // that the client calls setup before encode. An indent of 2 gives the indented text and any
  // other value the compact one, which lets the body received by the broker show which form the
  // client asked for.
  platform::Result<std::string> encode(int indent) const override {
    if (failEncode) return platform::Fail("json: cannot encode");
    if (!setUp) return platform::Fail("encoded before setup");
    return indent == 2 ? std::string("{\n  \"queryType\": \"scan\"\n}")
                       : std::string(R"({"queryType":"scan"})");
  }
  // The returned function holds a pointer to this query, so the query must outlive the exchange.
  // The body is recorded before failDecode is looked at; an empty decoded therefore means that the
  // decoder was not run or was given an empty body.
  druid::ReplyDecoder decoder() {
    return [this](const std::string& body) -> platform::Result<void> {
      decoded = body;
      if (failDecode) return platform::Fail("json: cannot decode");
      return {};
    };
  }

  bool failEncode = false;
  bool failDecode = false;
  bool setUp = false;
  std::string decoded;
};

// A statement with the characters the one JSON writer escapes.
constexpr const char* kStatement = R"(SELECT "a" FROM t WHERE s = 'x<y&z')";
constexpr const char* kSqlBody =
    R"({"query":"SELECT \"a\" FROM t WHERE s = 'x\u003cy\u0026z'","header":true,"resultFormat":"object"})";

// Member order matters here. The transport is built on the context owned by io, so it is declared
// after io and destroyed before it; the server is declared first and so outlives both.
struct Broker {
  explicit Broker(LoopbackServer::Responder respond, int threads = 2)
      : server(std::move(respond)), io(threads), transport(io.io()) {}
  // The client gets a bare pointer to this broker's transport and must not be used after the
  // broker is gone.
  std::unique_ptr<druid::Client> sql(std::string url, bool debug) {
    auto c = std::make_unique<druid::Client>();
    c->Url = std::move(url);
    c->Debug = debug;
    c->transport = &transport;
    return c;
  }
  LoopbackServer server;
  IoThreads io;
  platform::http::BeastClient transport;
};

TEST(DruidClients, SendTheBodyToTheEndpointAndReturnTheReplyUntouched) {
  struct Case {
    const char* name;
    bool native;
    bool debug;
    std::string urlSuffix{};  // appended to the broker's base URL
    std::string endPoint{};
    std::string reply;
    std::string wantTarget;
  };
  // An empty endPoint selects the default path for the kind of call, and one that is set replaces
  // that path entirely. The path is appended to the base URL as it stands, so a base ending in a
  // slash gives "//druid/v2". Debug adds "?pretty" to either kind.
  const Case cases[] = {
      {.name = "sql, debug",
       .native = false,
       .debug = true,
       .reply = "[{\"a\":null}]\n",
       .wantTarget = "/druid/v2/sql?pretty"},
      {.name = "sql, empty 200 body",
       .native = false,
       .debug = false,
       .reply = "",
       .wantTarget = "/druid/v2/sql"},
      {.name = "sql, base URL ending in a slash",
       .native = false,
       .debug = false,
       .urlSuffix = "/",
       .reply = "[]",
       .wantTarget = "//druid/v2/sql"},
      {.name = "sql, own endpoint",
       .native = false,
       .debug = true,
       .endPoint = "/sql2",
       .reply = "[]",
       .wantTarget = "/sql2?pretty"},
      {.name = "native, debug",
       .native = true,
       .debug = true,
       .reply = "[ ]\n",
       .wantTarget = "/druid/v2?pretty"},
      {.name = "native, plain",
       .native = true,
       .debug = false,
       .reply = "[]",
       .wantTarget = "/druid/v2"},
      {.name = "native, base URL ending in a slash",
       .native = true,
       .debug = false,
       .urlSuffix = "/",
       .reply = "[]",
       .wantTarget = "//druid/v2"},
  };
  // The responder reads this pointer when a request arrives, so it must be set before the exchange
  // starts. Each exchange is awaited to its end before the loop moves it to the next case.
  const Case* current = nullptr;
  Broker broker([&](const SeenRequest&) { return CannedReply{.body = current->reply}; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    std::string url = broker.server.url() + c.urlSuffix;
    platform::Result<std::string> result;
    std::string wantBody, lastRequest, lastResponse;
    if (c.native) {
      druid::Client client;
      client.Url = url;
      client.NativeEndPoint = c.endPoint;
      client.Debug = c.debug;
      client.transport = &broker.transport;
      ScriptedQuery query;
      result = broker.io.Await(client.Native(query, query.decoder()));
      EXPECT_EQ(query.decoded, c.reply);
      // Debug changes the native body to its indented form, whereas the SQL body is compact in
      // both modes and shows debug in the target alone.
      wantBody = c.debug ? "{\n  \"queryType\": \"scan\"\n}" : R"({"queryType":"scan"})";
      lastRequest = client.LastRequest();
      lastResponse = client.LastResponse();
    } else {
      auto client = broker.sql(url, c.debug);
      client->SqlEndPoint = c.endPoint;
      result = broker.io.Await(client->Sql(kStatement, "object"));
      wantBody = kSqlBody;
      lastRequest = client->LastRequest();
      lastResponse = client->LastResponse();
    }
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(*result, c.reply);
    // The server keeps the requests of all cases, and the exchanges run one after another, so the
    // last one belongs to this case.
    const SeenRequest seen = broker.server.requests().back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, c.wantTarget);
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
    EXPECT_EQ(seen.body, wantBody);
    // The copies of request and reply are kept in debug mode alone; otherwise both stay empty,
    // even after a successful exchange.
    EXPECT_EQ(lastRequest, c.debug ? wantBody : "");
    EXPECT_EQ(lastResponse, c.debug ? c.reply : "");
  }
}

TEST(DruidClients, FailedRepliesBecomeErrors) {
  Broker broker([](const SeenRequest& r) {
    // A prefix match, because the SQL client below runs in debug mode and its target carries
    // "?pretty". The native client does not, so the comparison further down can be exact.
    if (r.target.starts_with("/druid/v2/sql")) {
      return CannedReply{.statusLine = "HTTP/1.1 400 Bad Request",
                         .body = R"({"error":"Plan validation failed"})"};
    }
    if (r.target == "/druid/v2") {
      // The status line has no reason phrase, yet the error expected below says "Internal Server
      // Error": the text must come from the code 500 and not from what the server sent.
      return CannedReply{.statusLine = "HTTP/1.1 500", .body = R"({"error":"Unknown exception"})"};
    }
    return CannedReply{.body = "{}"};
  });

  // Debug is needed here for the check on LastResponse, which would otherwise be empty.
  auto sql = broker.sql(broker.server.url(), true);
  auto sqlResult = broker.io.Await(sql->Sql("SELECT 1", "array"));
  ASSERT_FALSE(sqlResult.has_value());
  EXPECT_EQ(sqlResult.error().message, R"(400 Bad Request: {"error":"Plan validation failed"})");
  EXPECT_EQ(sqlResult.error().kind, platform::ErrorKind::Upstream)
      << "Druid's 400 is its failure, not the caller's bad parameter";
  EXPECT_EQ(sql->LastResponse(), R"({"error":"Plan validation failed"})")
      << "the reply is kept before its status is looked at";

  druid::Client native;
  native.Url = broker.server.url();
  native.transport = &broker.transport;
  ScriptedQuery query;
  auto nativeResult = broker.io.Await(native.Native(query, query.decoder()));
  ASSERT_FALSE(nativeResult.has_value());
  EXPECT_EQ(nativeResult.error().message,
            R"(500 Internal Server Error: {"error":"Unknown exception"})");
  EXPECT_EQ(query.decoded, "") << "a failed exchange is not decoded";

  // Covers the other way to fail: the exchange succeeds with 200 and the decoder rejects the body.
  // The decoder's message must come through unchanged.
  ScriptedQuery undecodable;
  undecodable.failDecode = true;
  native.NativeEndPoint = "/other";  // answered "{}" with 200
  auto decodeResult = broker.io.Await(native.Native(undecodable, undecodable.decoder()));
  ASSERT_FALSE(decodeResult.has_value());
  EXPECT_EQ(decodeResult.error().message, "json: cannot decode");
  EXPECT_EQ(decodeResult.error().kind, platform::ErrorKind::Upstream)
      << "a reader's failure on Druid's reply is Druid's";
}

TEST(DruidClients, LogTheBodyBeforeSendingEvenWhenTheExchangeFails) {
  Broker broker([](const SeenRequest&) { return CannedReply{}; });
  // An address meant to refuse the connection, so the exchange fails before a reply exists and
  // whatever is in the log was written without one. The broker still supplies the threads and the
  // transport.
  const std::string refused = "http://127.0.0.1:" + std::to_string(testsupport::ClosedPort());
  std::string log;
  // The sink points at a local string, so it has to be reset before that string goes out of scope.
  platform::log::SetSinkForTest(&log);

  auto sql = broker.sql(refused, false);
  auto sqlResult = broker.io.Await(sql->Sql(kStatement, "object"));
  EXPECT_FALSE(sqlResult.has_value());
  EXPECT_NE(log.find(std::string("INFO")), std::string::npos) << log;
  EXPECT_NE(log.find(kSqlBody), std::string::npos) << log;

  log.clear();
  druid::Client native;
  native.Url = refused;
  native.Debug = true;
  native.transport = &broker.transport;
  ScriptedQuery query;
  // No decoder is passed: it is optional, and the call still encodes, logs and sends. Debug is on,
  // so the logged body is the indented one.
  EXPECT_FALSE(broker.io.Await(native.Native(query)).has_value());
  EXPECT_NE(log.find("{\n  \"queryType\": \"scan\"\n}"), std::string::npos) << log;

  log.clear();
  // A new client, so that the empty LastRequest checked at the end says something about this call
  // and is not left from an earlier one.
  druid::Client fresh;
  fresh.Url = broker.server.url();
  fresh.Debug = true;
  fresh.transport = &broker.transport;
  ScriptedQuery unencodable;
  unencodable.failEncode = true;
  auto encodeResult = broker.io.Await(fresh.Native(unencodable));
  // Reset before the ASSERT below, which returns from the test on failure and would leave the sink
  // pointing at a dead string.
  platform::log::SetSinkForTest(nullptr);
  ASSERT_FALSE(encodeResult.has_value());
  EXPECT_EQ(encodeResult.error().message, "json: cannot encode");
  EXPECT_EQ(log, "") << "nothing is logged for a query that cannot be encoded";
  EXPECT_TRUE(broker.server.requests().empty()) << "nor sent";
  EXPECT_EQ(fresh.LastRequest(), "");
}

TEST(DruidClients, DebugModeSendsAndLogsABodyTooLongToIndentCompactAndWithoutPretty) {
  Broker broker([](const SeenRequest&) { return CannedReply{.body = "[]"}; });
  druid::Client client;
  client.Url = broker.server.url();
  client.Debug = true;
  client.transport = &broker.transport;
  // Filters nested to the left, as tag conditions are: 3 indent within the limit, 100 do not.
  auto scan = [](int conditions) {
    druid::QueryScan q;
    q.DataSource = "spans";
    for (int i = 0; i < conditions; ++i) {
      auto condition =
          druid::FilterSelector("Tags", platform::json::Value("k" + std::to_string(i)));
      // Each further condition wraps the filter so far, so the depth grows with the count: three
      // conditions give and(and(k0, k1), k2), and 100 give 99 nested levels.
      q.Filter = q.Filter ? druid::FilterAnd({q.Filter, condition}) : condition;
    }
    return q;
  };
  struct Case {
    int conditions;
    int indent;
    const char* wantTarget;
  };
  // Both cases use the same client with debug on, so the long query shows that the fallback is
  // decided per body: compact text, and "?pretty" dropped along with the indentation.
  for (const Case& c : {Case{3, 2, "/druid/v2?pretty"}, Case{100, 0, "/druid/v2"}}) {
    SCOPED_TRACE(c.conditions);
    auto query = scan(c.conditions);
    // A second, equal query is set up and encoded here, so that the expected text does not depend
    // on what the client did to the one it was given.
    auto want = scan(c.conditions);
    want.setup();
    const std::string wantBody = want.encode(c.indent).value();
    std::string log;
    platform::log::SetSinkForTest(&log);
    auto result = broker.io.Await(client.Native(query));
    platform::log::SetSinkForTest(nullptr);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    const SeenRequest seen = broker.server.requests().back();
    EXPECT_EQ(seen.target, c.wantTarget);
    EXPECT_EQ(seen.body, wantBody);
    // The tab before and the newline after the body make this match the complete last field of the
    // log line, so a shortened body or one with text added behind it would not be found.
    EXPECT_NE(log.find("\t" + wantBody + "\n"), std::string::npos) << "logged as sent";
    EXPECT_EQ(client.LastRequest(), wantBody);
  }
}

TEST(DruidClients, TimeoutLimitsTheWholeExchangeAndZeroMeansSixtySeconds) {
  // The argument counts nanoseconds: 250'000'000 is 250 ms, and 0 stands for the default of 60 s,
  // not for no time at all.
  EXPECT_EQ(druid::ExchangeTimeout(0), 60s);
  EXPECT_EQ(druid::ExchangeTimeout(250'000'000), 250ms);

  Broker broker([](const SeenRequest& r) {
    // The statement text picks the delay, so one broker can serve both the quick and the slow
    // exchange.
    return CannedReply{.body = "[]", .delay = r.body.find("SLOW") != std::string::npos ? 3s : 0s};
  });
  auto sql = broker.sql(broker.server.url(), false);
  // A zero reaching the transport would fail at once instead of meaning 60 seconds.
  EXPECT_TRUE(broker.io.Await(sql->Sql("SELECT 1", "array")).has_value());

  sql->Timeout = std::chrono::nanoseconds(200ms).count();
  auto started = std::chrono::steady_clock::now();
  auto slow = broker.io.Await(sql->Sql("SELECT 'SLOW'", "array"));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(slow.has_value());
  // The bound lies between the 200 ms limit and the 3 s delay of the reply, so it holds only if
  // the limit, and not the reply, ended the wait. The gap above 200 ms leaves room for a busy
  // machine.
  EXPECT_LT(took, 1500ms);
}

TEST(DruidClients, SlowExchangeDoesNotDelayAConcurrentOneOnASingleThread) {
  Broker broker(
      [](const SeenRequest& r) {
        return CannedReply{.body = "[]",
                           .delay = r.body.find("SLOW") != std::string::npos ? 2s : 0s};
      },
      /*threads=*/1);
  // Both exchanges go through this one client as well as the one thread, so a wait that blocked
  // either of them would show.
  auto sql = broker.sql(broker.server.url(), true);
  auto slow = asio::co_spawn(broker.io.io(), sql->Sql("SELECT 'SLOW'", "array"), asio::use_future);
  std::this_thread::sleep_for(50ms);  // the slow exchange is under way first
  auto started = std::chrono::steady_clock::now();
  auto fast = asio::co_spawn(broker.io.io(), sql->Sql("SELECT 'FAST'", "array"), asio::use_future);
  // Waits with a limit before calling get(), which would block without one. Had the fast exchange
  // been queued behind the slow one, it would need about 2 s and fail here.
  ASSERT_EQ(fast.wait_for(1s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
  EXPECT_TRUE(fast.get().has_value());
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "the slow one is still waiting";
  // Blocks until the delayed reply is in. This checks that the overtaken exchange still succeeds,
  // and it keeps the client and broker alive until its coroutine has finished.
  EXPECT_TRUE(slow.get().has_value());
}

TEST(DruidClients, QueryContextNamesTheQueryAndAnExchangeWithoutReplyIsCancelledByIt) {
  struct Case {
    const char* name;
    bool native;
    bool context;
    const char* idMember;
    std::string cancelPrefix;
  };
  // The two kinds name the query by different members of the context, and the cancel goes to a
  // path of its own for each. The last row has no member to look for, hence the null pointer,
  // which is never read because that case leaves the loop early.
  const Case cases[] = {
      {"sql", false, true, "sqlQueryId", "/druid/v2/sql/"},
      {"native", true, true, "queryId", "/druid/v2/"},
      {"without context", false, false, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Broker broker([](const SeenRequest& r) {
      // The cancel is answered without delay, while the query itself is held for 3 s, ten times
      // the 300 ms limit set below.
      if (r.method == "DELETE") return CannedReply{.statusLine = "HTTP/1.1 202 Accepted"};
      return CannedReply{.body = "[]", .delay = 3s};  // beyond the exchange's limit
    });
    const int64_t limit = std::chrono::nanoseconds(300ms).count();
    platform::Result<std::string> result;
    if (c.native) {
      druid::Client client;
      client.Url = broker.server.url();
      client.transport = &broker.transport;
      client.Timeout = limit;
      client.QueryContext = c.context;
      // Raw is handed finished JSON without a context, so a context found in the body the broker
      // received was added by the client.
      result = broker.io.Await(client.Raw(druid::ExchangeKind::Native, R"({"queryType":"scan"})"));
    } else {
      auto sql = broker.sql(broker.server.url(), false);
      sql->Timeout = limit;
      sql->QueryContext = c.context;
      result = broker.io.Await(sql->Sql("SELECT 1", "array"));
    }
    EXPECT_FALSE(result.has_value()) << "the exchange ran out of time";

    // The cancel may reach the broker after the failed result has been returned, so its arrival is
    // polled for, up to 2 s, and the loop ends as soon as a second request is seen. Without a
    // context none is expected and the loop is skipped.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    auto seen = broker.server.requests();
    while (c.context && seen.size() < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      seen = broker.server.requests();
    }
    ASSERT_FALSE(seen.empty());
    auto body = platform::json::Parse(seen[0].body);
    ASSERT_TRUE(body.has_value()) << seen[0].body;
    const platform::json::Value* context = body->find("context");
    if (!c.context) {
      std::this_thread::sleep_for(200ms);  // room for a cancel that should not come
      EXPECT_EQ(context, nullptr) << seen[0].body;
      // Asks the server again, because seen was copied before the pause and could not show a
      // cancel that arrived during it.
      EXPECT_EQ(broker.server.requests().size(), 1u);
      continue;
    }
    ASSERT_NE(context, nullptr) << seen[0].body;
    const platform::json::Value* id = context->find(c.idMember);
    ASSERT_NE(id, nullptr) << seen[0].body;
    // The context gives the limit in milliseconds while the client's field counts nanoseconds:
    // 300'000'000 becomes 300.
    EXPECT_EQ(*context->find("timeout"), platform::json::Value(300.0));
    ASSERT_EQ(seen.size(), 2u) << "no cancel reached the broker";
    EXPECT_EQ(seen[1].method, "DELETE");
    // The id is read from the body that was sent, so the check ties the cancel to this very query:
    // the SQL case expects "/druid/v2/sql/" followed by the value of its sqlQueryId.
    EXPECT_EQ(seen[1].target, c.cancelPrefix + id->asString());
  }
}

}  // namespace
