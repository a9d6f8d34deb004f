// The outbound HTTP client against a real loopback server: what it sends, how it reports what
// came back, how it fails, and that it neither blocks, resends nor leaks.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "loopback_server.h"
#include "platform/http/client.h"

namespace {

namespace asio = boost::asio;
using platform::Result;
using platform::http::Client;
using platform::http::ClientReply;
using testsupport::CannedReply;
using testsupport::IoThreads;
using testsupport::LoopbackServer;
using namespace std::chrono_literals;

// Drives the client over real sockets. A LoopbackServer answers through a handler that chooses the
// reply, IoThreads run the event loops, and the Client is tied to one or more of those loops.
// Await blocks the test thread until a coroutine finishes, while co_spawn with a future lets
// exchanges overlap. The client is declared last, so it is normally destroyed before the loops and
// the server it uses. This limit is generous enough for ordinary exchanges, yet ends a stuck one
// with an error.
constexpr auto kExchangeLimit = std::chrono::nanoseconds(10s);

TEST(HttpClient, ReportsStatusAsTheServerSentItAndPostsTheBodyUnchanged) {
  struct Case {
    const char* name;
    std::string statusLine;
    std::string body;
    int wantStatus;
    std::string wantStatusText;
  };
  // The status text is the code plus the server's own phrase. With no phrase sent, the standard
  // one is filled in, and an unregistered code such as 599 stands alone without a trailing space.
  const Case cases[] = {
      {.name = "standard phrase",
       .statusLine = "HTTP/1.1 400 Bad Request",
       .body = R"({"error":"Plan validation failed"})",
       .wantStatus = 400,
       .wantStatusText = "400 Bad Request"},
      {.name = "customised phrase",
       .statusLine = "HTTP/1.1 500 Broker On Fire",
       .body = "{}",
       .wantStatus = 500,
       .wantStatusText = "500 Broker On Fire"},
      {.name = "no phrase: the standard one",
       .statusLine = "HTTP/1.1 500",
       .body = "x",
       .wantStatus = 500,
       .wantStatusText = "500 Internal Server Error"},
      {.name = "no phrase, unregistered code",
       .statusLine = "HTTP/1.1 599",
       .body = "x",
       .wantStatus = 599,
       .wantStatusText = "599"},
      {.name = "200 with an empty body",
       .statusLine = "HTTP/1.1 200 OK",
       .body = "",
       .wantStatus = 200,
       .wantStatusText = "200 OK"},
  };
  LoopbackServer server([&](const testsupport::SeenRequest& r) {
    // The case index travels as the last path segment: "/case/3" yields "3" and selects cases[3].
    const Case& c = cases[std::stoi(r.target.substr(r.target.rfind('/') + 1))];
    return CannedReply{.statusLine = c.statusLine, .body = c.body};
  });
  IoThreads io(2);
  Client client(io.io());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // The appended index makes the body differ per case, so a match below cannot come from an
    // earlier request. It also leaves text that is not valid JSON, which must be sent as it is.
    std::string sent = R"({"query":"SELECT 'a<b'","header":true})" + std::to_string(i);
    Result<ClientReply> reply = io.Await(client.Post(server.url() + "/case/" + std::to_string(i),
                                                     "application/json", sent, kExchangeLimit));
    // A 400 or 500 is still a reply, not an error; the error side is for exchanges that produced
    // no complete response.
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->status, c.wantStatus);
    EXPECT_EQ(reply->statusText, c.wantStatusText);
    EXPECT_EQ(reply->body, c.body);
    const auto seen = server.requests().back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
    EXPECT_EQ(seen.body, sent);
  }
}

TEST(HttpClient, TransportFailuresAreErrorsThatNeverRepeatTheUrl) {
  struct Case {
    const char* name;
    CannedReply::Action action;
    // When set, the request goes to a closed port, so the server's action never comes into play.
    bool refused = false;
  };
  const Case cases[] = {
      {.name = "connection refused", .action = CannedReply::Action::Reply, .refused = true},
      {.name = "dropped without a reply", .action = CannedReply::Action::Drop},
      {.name = "body shorter than announced", .action = CannedReply::Action::Cut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(
        [&](const auto&) { return CannedReply{.body = "[]", .action = c.action}; });
    // A new loop and client per case keep connections from carrying over between failures.
    IoThreads io(1);
    Client client(io.io());
    std::string base =
        c.refused ? "http://127.0.0.1:" + std::to_string(testsupport::ClosedPort()) : server.url();
    // The chat URL carries its bot token in the path.
    auto reply =
        io.Await(client.Get(base + "/bot123:SECRETTOKEN/sendMessage?chat_id=1", kExchangeLimit));
    ASSERT_FALSE(reply.has_value());
    EXPECT_FALSE(reply.error().message.empty());
    // The message must leave out the secret and also the path after it, so removing the token
    // alone would not be enough.
    EXPECT_EQ(reply.error().message.find("SECRETTOKEN"), std::string::npos)
        << reply.error().message;
    EXPECT_EQ(reply.error().message.find("sendMessage"), std::string::npos)
        << reply.error().message;
  }
}

TEST(HttpClient, TimeLimitEndsASlowExchange) {
  LoopbackServer server([](const auto&) { return CannedReply{.body = "[]", .delay = 3s}; });
  IoThreads io(1);
  Client client(io.io());
  auto started = std::chrono::steady_clock::now();
  auto reply = io.Await(client.Post(server.url() + "/druid/v2", "application/json", "{}", 200ms));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(reply.has_value());
  // The lower bound shows that the limit ended the exchange rather than an immediate failure, with
  // 50 ms of slack for timing. The upper bound is half the server's 3 s delay, so the client
  // cannot have waited for the reply.
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 1500ms);

  auto unlimited = io.Await(client.Post(server.url() + "/druid/v2", "application/json", "{}", 0ns));
  EXPECT_FALSE(unlimited.has_value()) << "a zero limit must not mean an exchange without limit";
}

TEST(HttpClient, ReusesConnectionsAndNeverSendsARequestTwice) {
  // Counts requests across connections, so the handler can drop one chosen request by number.
  int served = 0;
  LoopbackServer server([&](const auto&) {
    // The third request finds its reused connection closed without a reply; curl's habit is to
    // resend it on a fresh connection, which would run the query twice at the broker.
    return CannedReply{
        .body = "[]",
        .action = ++served == 3 ? CannedReply::Action::Drop : CannedReply::Action::Reply};
  });
  IoThreads io(1);
  Client client(io.io());
  for (int i = 0; i < 2; ++i) {
    auto reply =
        io.Await(client.Post(server.url() + "/druid/v2", "application/json", "{}", kExchangeLimit));
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
  }
  // One connection for two exchanges proves reuse, which the next step depends on: the third
  // request must go out on a connection that has already served others.
  EXPECT_EQ(server.connections(), 1);

  auto dropped =
      io.Await(client.Post(server.url() + "/druid/v2", "application/json", "{}", kExchangeLimit));
  ASSERT_FALSE(dropped.has_value());
  // Two answered requests plus the dropped one make three. A resend would be the fourth, and since
  // the handler answers that one, it would also turn the expected error into a success.
  EXPECT_EQ(server.requests().size(), 3u) << dropped.error().message;
}

// GET is commonly considered repeatable, but here it sends a message, so a retry would act twice.
// The first request opens the connection that the dropped second one reuses.
TEST(HttpClient, NeverSendsAGetTwice) {
  int served = 0;
  LoopbackServer server([&](const auto&) {
    return CannedReply{
        .body = "{}",
        .action = ++served == 2 ? CannedReply::Action::Drop : CannedReply::Action::Reply};
  });
  IoThreads io(1);
  Client client(io.io());
  ASSERT_TRUE(
      io.Await(client.Get(server.url() + "/bot1:T/sendMessage", kExchangeLimit)).has_value());
  auto dropped = io.Await(client.Get(server.url() + "/bot1:T/sendMessage", kExchangeLimit));
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(server.requests().size(), 2u) << dropped.error().message;
}

TEST(HttpClient, HoldsA200MegabyteReplyWhole) {
  const std::string chunk(1 << 20, 'x');
  LoopbackServer server([&](const auto&) { return CannedReply{.body = chunk, .repeat = 200}; });
  IoThreads io(1);
  Client client(io.io());
  auto reply = io.Await(client.Post(server.url() + "/druid/v2", "application/json", "{}", 60s));
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  // The 1,048,576-byte chunk sent 200 times gives 209,715,200 bytes, the same as 200u << 20. The
  // next check covers the content, since a correct size alone would not reveal damaged bytes.
  EXPECT_EQ(reply->body.size(), 200u << 20);
  EXPECT_EQ(reply->body.find_first_not_of('x'), std::string::npos);
}

TEST(HttpClient, ConcurrentExchangesOnSeveralThreadsEachGetTheirOwnReply) {
  LoopbackServer server([](const testsupport::SeenRequest& r) {
    return CannedReply{.body = "reply to " + r.body, .delay = 100ms};
  });
  IoThreads io(4);
  Client client(io.io());
  std::vector<std::future<Result<ClientReply>>> replies;
  // All exchanges are started before any result is awaited. Run one after another, 200 delays of
  // 100 ms would take 20 s.
  for (int i = 0; i < 200; ++i) {
    replies.push_back(asio::co_spawn(io.io(),
                                     client.Post(server.url() + "/druid/v2", "application/json",
                                                 std::to_string(i), kExchangeLimit),
                                     asio::use_future));
  }
  for (int i = 0; i < 200; ++i) {
    auto reply = replies[i].get();
    ASSERT_TRUE(reply.has_value()) << i << ": " << reply.error().message;
    // The server echoes the request body, so a reply delivered to the wrong caller shows up as a
    // different number.
    EXPECT_EQ(reply->body, "reply to " + std::to_string(i));
  }
}

TEST(HttpClient, ResumesTheCallerOnItsOwnExecutor) {
  LoopbackServer server([](const auto&) { return CannedReply{.body = "[]"}; });
  IoThreads clientLoop(1);
  IoThreads callerLoop(1);
  Client client(clientLoop.io());
  // The lambda's captures live in the closure, not in the coroutine. The closure lasts until the
  // end of this full expression, and Await blocks within it, so the references stay valid across
  // the suspension.
  bool onCallerLoop = callerLoop.Await([&]() -> asio::awaitable<bool> {
    auto reply =
        co_await client.Post(server.url() + "/druid/v2", "application/json", "{}", kExchangeLimit);
    // True only on the thread running the caller's loop, so resuming on the client's own loop
    // would give false.
    co_return reply.has_value() && callerLoop.io().get_executor().running_in_this_thread();
  }());
  EXPECT_TRUE(onCallerLoop);
}

TEST(HttpClient, EachCallersLoopHasAPoolOfItsOwnAndKeepsItsConnection) {
  LoopbackServer server([](const auto&) { return CannedReply{.body = "[]"}; });
  IoThreads first(1);
  IoThreads second(1);
  Client client({&first.io(), &second.io()});
  const std::string url = server.url() + "/druid/v2";
  // Three rounds with two callers make six exchanges. Alternating the callers gives each loop a
  // chance to take the other's idle connection, which the final count rules out.
  for (int round = 0; round < 3; ++round) {
    for (IoThreads* caller : {&first, &second}) {
      bool onCallersLoop = caller->Await([&]() -> asio::awaitable<bool> {
        auto reply = co_await client.Post(url, "application/json", "{}", kExchangeLimit);
        co_return reply.has_value() && caller->io().get_executor().running_in_this_thread();
      }());
      EXPECT_TRUE(onCallersLoop) << "round " << round;
    }
  }
  // One kept-alive connection per loop: every exchange used its own caller's pool.
  EXPECT_EQ(server.connections(), 2);
}

TEST(HttpClient, AConnectionClosedWhileIdleIsReplacedNotReused) {
  // Each reply closes its connection without saying so; curl finds it dead before the next
  // exchange, and the socket number it had comes back for the next connection.
  LoopbackServer server([](const auto&) {
    return CannedReply{.body = "[]", .action = CannedReply::Action::ReplyAndClose};
  });
  IoThreads io(1);
  Client client(io.io());
  const std::string url = server.url() + "/druid/v2";
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(20ms);  // the close reaches the client before the next exchange
    auto reply = io.Await(client.Post(url, "application/json", "{}", kExchangeLimit));
    ASSERT_TRUE(reply.has_value()) << i << ": " << reply.error().message;
  }
  // Twenty exchanges need twenty connections here; the successful replies show that no request was
  // spent on a dead one.
  EXPECT_EQ(server.connections(), 20);
}

TEST(HttpClient, CancelledOrOrphanedExchangesEndWithAnError) {
  LoopbackServer server([](const testsupport::SeenRequest& r) {
    return CannedReply{.body = "[]", .delay = r.body == "slow" ? 3s : 0s};
  });
  IoThreads io(1);
  // Held by pointer so that the test can destroy the client while an exchange is still running.
  auto client = std::make_unique<Client>(io.io());
  const std::string url = server.url() + "/druid/v2";

  using namespace asio::experimental::awaitable_operators;
  auto outcome = io.Await([&]() -> asio::awaitable<size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    // The || operator finishes with whichever side completes first and cancels the other. Index 0
    // is the exchange and index 1 the timer; at 100 ms against a 3 s reply, the timer wins.
    auto first = co_await (client->Post(url, "application/json", "slow", kExchangeLimit) ||
                           timer.async_wait(asio::use_awaitable));
    co_return first.index();
  }());
  EXPECT_EQ(outcome, 1u) << "the timer, not the slow exchange, should finish first";
  auto after = io.Await(client->Post(url, "application/json", "fast", kExchangeLimit));
  EXPECT_TRUE(after.has_value()) << "the client still works after a cancellation";

  auto orphaned = asio::co_spawn(
      io.io(), client->Post(url, "application/json", "slow", kExchangeLimit), asio::use_future);
  // Gives the exchange time to get under way, so that the reset below interrupts a running one.
  std::this_thread::sleep_for(100ms);
  auto started = std::chrono::steady_clock::now();
  client.reset();
  // Waits with a bound before get(), which would otherwise block if destroying the client left the
  // exchange pending. One second is well short of the 3 s reply, so the end must come from the
  // reset.
  ASSERT_EQ(orphaned.wait_for(1s), std::future_status::ready);
  EXPECT_FALSE(orphaned.get().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

}  // namespace
