// The Druid client against real loopback servers (plain, and TLS with a certificate made here):
// what it sends, the error texts its callers read for each failure, its limits, when it sends a
// request once more, that it never blocks and ends at once when its caller leaves.
#include "platform/http/beast_client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "loopback_server.h"
#include "platform/json/reply_reader.h"

namespace {

namespace asio = boost::asio;
using platform::Result;
using platform::http::BeastClient;
using platform::http::ClientReply;
using testsupport::CannedReply;
using testsupport::IoThreads;
using testsupport::LoopbackServer;
using namespace std::chrono_literals;

constexpr auto kLimit = std::chrono::nanoseconds(10s);

Result<ClientReply> PostTo(IoThreads& io, BeastClient& client, const std::string& url,
                           std::string body = "{}", std::chrono::nanoseconds limit = kLimit,
                           size_t cap = 0) {
  return io.Await(client.Post(url, "application/json", std::move(body), limit, cap));
}

TEST(BeastClient, ReportsStatusAsTheServerSentItAndSendsTheRequestAsGiven) {
  struct Case {
    const char* name{};
    std::string statusLine{};
    std::string body{};
    int wantStatus{};
    std::string wantStatusText{};
  };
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
      {.name = "no phrase nor blank: the standard one",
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
    const Case& c = cases[std::stoi(r.target.substr(r.target.rfind('/') + 1))];
    return CannedReply{.statusLine = c.statusLine, .body = c.body};
  });
  IoThreads io(2);
  BeastClient client(io.io());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string sent = R"({"query":"SELECT 'a<b'","header":true})" + std::to_string(i);
    auto reply = PostTo(io, client, server.url() + "/case/" + std::to_string(i) + "?pretty", sent);
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->status, c.wantStatus);
    EXPECT_EQ(reply->statusText, c.wantStatusText);
    EXPECT_EQ(reply->body, c.body);
    const auto seen = server.requests().back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/case/" + std::to_string(i) + "?pretty");
    EXPECT_EQ(seen.header("Host"), server.url().substr(std::string("http://").size()));
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
    EXPECT_EQ(seen.body, sent);
  }
  EXPECT_EQ(server.connections(), 1) << "every exchange reused the one kept-alive connection";

  auto deleted = io.Await(client.Delete(server.url() + "/case/4", kLimit));
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message;
  EXPECT_EQ(server.requests().back().method, "DELETE");
  EXPECT_EQ(server.requests().back().body, "");
}

TEST(BeastClient, TransportFailuresReadAsTheCallersKnowThem) {
  struct Case {
    const char* name{};
    CannedReply::Action action = CannedReply::Action::Reply;
    bool refused = false;
    std::optional<std::string> url{};  // instead of the server's
    std::string wantPattern{};
  };
  const Case cases[] = {
      {.name = "connection refused",
       .refused = true,
       .wantPattern =
           R"(Failed to connect to 127\.0\.0\.1 port \d+ after \d+ ms: Couldn't connect to server)"},
      {.name = "closed without a reply",
       .action = CannedReply::Action::Drop,
       .wantPattern = "Empty reply from server"},
      {.name = "body shorter than announced",
       .action = CannedReply::Action::Cut,
       .wantPattern = "transfer closed with 100 bytes remaining to read"},
      {.name = "another scheme", .url = "ftp://127.0.0.1/x", .wantPattern = "Unsupported protocol"},
      {.name = "no URL", .url = "", .wantPattern = "URL using bad/illegal format or missing URL"},
      {.name = "a line break that would end the request line",
       .url = "http://127.0.0.1:1/druid/v2\r\nX-Injected: 1",
       .wantPattern = "URL using bad/illegal format or missing URL"},
      {.name = "port out of range",
       .url = "http://127.0.0.1:70000/x",
       .wantPattern = "Port number was not a decimal number between 0 and 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(
        [&](const auto&) { return CannedReply{.body = "[]", .action = c.action}; });
    IoThreads io(1);
    BeastClient client(io.io());
    std::string url = server.url() + "/druid/v2";
    if (c.refused) url = "http://127.0.0.1:" + std::to_string(testsupport::ClosedPort());
    if (c.url) url = *c.url;
    auto reply = PostTo(io, client, url);
    ASSERT_FALSE(reply.has_value());
    EXPECT_TRUE(std::regex_match(reply.error().message, std::regex(c.wantPattern)))
        << reply.error().message;
    EXPECT_EQ(reply.error().kind, platform::ErrorKind::Upstream);
  }
}

TEST(BeastClient, TimeLimitEndsASlowExchangeWithCurlsText) {
  const auto delay = 3s;
  LoopbackServer server([&](const auto&) { return CannedReply{.body = "[]", .delay = delay}; });
  IoThreads io(1);
  BeastClient client(io.io());
  const auto limit = 200ms;
  auto started = std::chrono::steady_clock::now();
  auto reply = PostTo(io, client, server.url() + "/druid/v2", "{}", limit);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(std::regex_match(
      reply.error().message,
      std::regex(R"(Operation timed out after \d+ milliseconds with 0 bytes received)")))
      << reply.error().message;
  EXPECT_EQ(reply.error().kind, platform::ErrorKind::UpstreamTimeout);
  EXPECT_GE(took, limit);
  EXPECT_LT(took, delay) << "the limit, not the server, ended it";

  auto unlimited = PostTo(io, client, server.url() + "/druid/v2", "{}", 0ns);
  ASSERT_FALSE(unlimited.has_value()) << "a zero limit must not mean an exchange without limit";
  EXPECT_EQ(unlimited.error().kind, platform::ErrorKind::UpstreamTimeout);
}

// A reused connection that the broker closed as the request went out (before any byte of a
// reply) costs the caller nothing: the request goes once more on a fresh connection. Once only:
// a second failure is the exchange's, with its own text; and a failure after reply bytes, or on
// a fresh connection, is never sent again.
TEST(BeastClient, SendsOnceMoreOnAFreshConnectionWhenAReusedOneFailsBeforeAnyReply) {
  using Action = CannedReply::Action;
  struct Case {
    const char* name{};
    std::vector<Action> actions{};  // for the requests after the first (which is answered)
    bool wantOk{};
    std::string wantError{};
    size_t wantRequests{};  // the first one included
    int wantResends{};
  };
  const Case cases[] = {
      {.name = "closed as the request left: sent again, answered",
       .actions = {Action::Drop, Action::Reply},
       .wantOk = true,
       .wantRequests = 3,
       .wantResends = 1},
      {.name = "the fresh connection closes too: its failure ends the exchange",
       .actions = {Action::Drop, Action::Drop},
       .wantOk = false,
       .wantError = "Empty reply from server",
       .wantRequests = 3,
       .wantResends = 1},
      {.name = "the fresh connection is refused: that failure's text",
       .actions = {Action::Drop},
       .wantOk = false,
       .wantError = "Failed to connect",
       .wantRequests = 2,
       .wantResends = 1},
      {.name = "part of a reply came: not sent again",
       .actions = {Action::Cut, Action::Reply},
       .wantOk = false,
       .wantError = "transfer closed with 100 bytes remaining to read",
       .wantRequests = 2,
       .wantResends = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<size_t> served{0};
    std::optional<LoopbackServer> server;
    server.emplace([&](const auto&) {
      const size_t n = served++;
      Action action = n == 0 ? Action::Reply : c.actions[std::min(n - 1, c.actions.size() - 1)];
      return CannedReply{.body = "[]", .action = action};
    });
    IoThreads io(1);
    BeastClient client(io.io());
    const std::string url = server->url() + "/druid/v2";
    ASSERT_TRUE(PostTo(io, client, url).has_value());
    int resends = 0;
    platform::http::PostOptions options;
    options.onResend = [&](const std::string& why) {
      ++resends;
      EXPECT_EQ(why, "Empty reply from server");
      // The broker goes away entirely before the resend's connect.
      if (c.actions.size() == 1) server.reset();
    };
    auto reply = io.Await(client.Post(url, "application/json", "{}", kLimit, options));
    EXPECT_EQ(resends, c.wantResends);
    if (c.wantOk) {
      ASSERT_TRUE(reply.has_value()) << reply.error().message;
      EXPECT_EQ(reply->body, "[]");
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_TRUE(reply.error().message.starts_with(c.wantError)) << reply.error().message;
    }
    if (server) {
      EXPECT_EQ(server->requests().size(), c.wantRequests);
      EXPECT_EQ(server->connections(), c.wantResends + 1) << "the resend took a fresh connection";
    }
  }
}

// With an id header asked for, a reply that names another request (a stray one on that
// connection) or a 200 that names none never reaches the caller: the request goes once more on
// a fresh connection. An error reply without the header is the broker's own (Druid names no query
// in a body it could not read).
TEST(BeastClient, AReplyNamingAnotherRequestIsNeverHandedToItsCaller) {
  struct Case {
    const char* name{};
    std::vector<std::optional<std::string>> ids{};  // the header sent with each reply, in turn
    std::string status = "HTTP/1.1 200 OK";
    bool wantOk{};
    std::string wantBody{};
    std::string wantError{};
    size_t wantRequests{};
  };
  const std::string mine = "3f1c9a52-0d4e-4b8a-9f6e-7a1b2c3d4e5f";
  const Case cases[] = {
      {.name = "its own id", .ids = {mine}, .wantOk = true, .wantBody = "1", .wantRequests = 1},
      {.name = "another id, then its own",
       .ids = {"another", mine},
       .wantOk = true,
       .wantBody = "2",
       .wantRequests = 2},
      {.name = "a 200 without the header, then its own",
       .ids = {std::nullopt, mine},
       .wantOk = true,
       .wantBody = "2",
       .wantRequests = 2},
      {.name = "another id twice",
       .ids = {"another", "yet another"},
       .wantOk = false,
       .wantError = "Druid reply with another request's X-Druid-Query-Id",
       .wantRequests = 2},
      {.name = "a 200 without the header twice",
       .ids = {std::nullopt, std::nullopt},
       .wantOk = false,
       .wantError = "Druid reply without the X-Druid-Query-Id of its request",
       .wantRequests = 2},
      {.name = "an error reply without the header is the broker's",
       .ids = {std::nullopt},
       .status = "HTTP/1.1 500 Server Error",
       .wantOk = true,
       .wantBody = "1",
       .wantRequests = 1},
      {.name = "an error reply with another id is not",
       .ids = {"another", mine},
       .status = "HTTP/1.1 504 Gateway Timeout",
       .wantOk = true,
       .wantBody = "2",
       .wantRequests = 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<size_t> served{0};
    LoopbackServer server([&](const auto&) {
      const size_t n = served++;
      CannedReply reply{.statusLine = c.status, .body = std::to_string(n + 1)};
      if (const auto& id = c.ids[std::min(n, c.ids.size() - 1)]) {
        reply.headers.emplace_back("X-Druid-Query-Id", *id);
      }
      return reply;
    });
    IoThreads io(1);
    BeastClient client(io.io());
    platform::http::PostOptions options;
    options.idHeader = "X-Druid-Query-Id";
    options.id = mine;
    auto reply = io.Await(
        client.Post(server.url() + "/druid/v2", "application/json", "{}", kLimit, options));
    if (c.wantOk) {
      ASSERT_TRUE(reply.has_value()) << reply.error().message;
      EXPECT_EQ(reply->body, c.wantBody);
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error().message, c.wantError);
    }
    EXPECT_EQ(server.requests().size(), c.wantRequests);
    EXPECT_EQ(server.connections(), static_cast<int>(c.wantRequests)) << "each on its own";
  }
}

// Chunk extensions and trailers are not body, but they are held while read: they count against
// the header limit (64 KiB) and the caller's cap, and a broker that never ends them is cut off
// at once instead of growing the buffer until the time limit.
TEST(BeastClient, ChunkExtensionsAndTrailersCountAgainstTheLimits) {
  struct Case {
    const char* name{};
    std::string start{};
    std::string body{};
    size_t repeat = 1;
    size_t cap{};
    bool wantOk{};
  };
  const std::string trailer = "X-Trailer: " + std::string(100, 'v') + "\r\n";
  const Case cases[] = {
      {.name = "a short extension and trailer",
       .body = "2;name=value\r\n[]\r\n0;last\r\nX-Trailer: v\r\n\r\n",
       .cap = 1 << 20,
       .wantOk = true},
      {.name = "an endless extension",
       .start = "5;",
       .body = std::string(64 << 10, 'a'),
       .repeat = 16384,
       .cap = 256u << 20,
       .wantOk = false},
      {.name = "endless trailers",
       .start = "2\r\n[]\r\n0\r\n",
       .body = trailer,
       .repeat = 10000000,
       .cap = 256u << 20,
       .wantOk = false},
      {.name = "extensions under the header limit but over the cap",
       .body = "1;" + std::string(1000, 'e') + "\r\nx\r\n",
       .repeat = 10,
       .cap = 4096,
       .wantOk = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&](const auto&) {
      return CannedReply{.body = c.body, .repeat = c.repeat, .chunked = true, .start = c.start};
    });
    IoThreads io(1);
    BeastClient client(io.io());
    const auto started = std::chrono::steady_clock::now();
    auto reply = PostTo(io, client, server.url() + "/druid/v2", "{}", kLimit, c.cap);
    if (c.wantOk) {
      ASSERT_TRUE(reply.has_value()) << reply.error().message;
      EXPECT_EQ(reply->body, "[]");
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error().message, platform::http::ReplyOverCapText(c.cap));
      EXPECT_EQ(reply.error().kind, platform::ErrorKind::ReplyTooLarge);
      EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "not the time limit";
    }
  }
}

TEST(BeastClient, CarriesBasicCredentialsOnEveryRequestWhenSet) {
  // RFC 7617's example, and the lengths that end in each padding.
  EXPECT_EQ(platform::http::BasicAuthorization("Aladdin", "open sesame"),
            "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(platform::http::BasicAuthorization("a", "b"), "Basic YTpi");
  EXPECT_EQ(platform::http::BasicAuthorization("ab", "c"), "Basic YWI6Yw==");
  EXPECT_EQ(platform::http::BasicAuthorization("ab", "cd"), "Basic YWI6Y2Q=");

  LoopbackServer server([](const auto&) { return CannedReply{.body = "[]"}; });
  IoThreads io(1);
  BeastClient client(io.io());
  const std::string url = server.url() + "/druid/v2";
  ASSERT_TRUE(PostTo(io, client, url).has_value());
  EXPECT_EQ(server.requests().back().header("Authorization"), "") << "none unless set";
  client.SetAuthorization(platform::http::BasicAuthorization("reader", "s3cret"));
  ASSERT_TRUE(PostTo(io, client, url).has_value());
  ASSERT_TRUE(io.Await(client.Get(server.url() + "/status/health", kLimit)).has_value());
  ASSERT_TRUE(io.Await(client.Delete(url + "/id", kLimit)).has_value());
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].header("Authorization"), "Basic cmVhZGVyOnMzY3JldA==") << seen[i].method;
  }
}

TEST(BeastClient, AConnectionClosedWhileIdleIsReplacedNotReused) {
  LoopbackServer server([](const auto&) {
    return CannedReply{.body = "[]", .action = CannedReply::Action::ReplyAndClose};
  });
  IoThreads io(1);
  BeastClient client(io.io());
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(20ms);  // the close reaches the client before the next exchange
    auto reply = PostTo(io, client, server.url() + "/druid/v2");
    ASSERT_TRUE(reply.has_value()) << i << ": " << reply.error().message;
  }
  EXPECT_EQ(server.connections(), 20);
  EXPECT_EQ(server.requests().size(), 20u);
}

TEST(BeastClient, ReplyCapAndBigReplies) {
  const std::string chunk(1 << 20, 'x');
  LoopbackServer server([&](const testsupport::SeenRequest& r) {
    return CannedReply{.body = chunk, .repeat = r.body == "big" ? 200u : 2u};
  });
  IoThreads io(1);
  BeastClient client(io.io());
  const std::string url = server.url() + "/druid/v2";
  struct Case {
    const char* name{};
    size_t cap{};
    bool fits{};
  };
  const Case cases[] = {
      {.name = "one byte short of the reply", .cap = (2u << 20) - 1, .fits = false},
      {.name = "exactly the reply", .cap = 2u << 20, .fits = true},
      {.name = "no cap", .cap = 0, .fits = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = PostTo(io, client, url, "small", kLimit, c.cap);
    if (c.fits) {
      ASSERT_TRUE(reply.has_value()) << reply.error().message;
      EXPECT_EQ(reply->body.size(), 2u << 20);
      // Room the JSON layer reads past the end; without it the whole reply is copied.
      EXPECT_GE(reply->body.capacity() - reply->body.size(), platform::json::kReplyPadding);
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error().message, platform::http::ReplyOverCapText(c.cap));
    }
  }
  auto big = PostTo(io, client, url, "big", 60s, 256u << 20);
  ASSERT_TRUE(big.has_value()) << big.error().message;
  EXPECT_EQ(big->body.size(), 200u << 20);
  EXPECT_EQ(big->body.find_first_not_of('x'), std::string::npos);
}

TEST(BeastClient, ConcurrentExchangesOnSeveralThreadsEachGetTheirOwnReply) {
  LoopbackServer server([](const testsupport::SeenRequest& r) {
    return CannedReply{.body = "reply to " + r.body, .delay = 100ms};
  });
  IoThreads io(4);
  BeastClient client(io.io());
  std::vector<std::future<Result<ClientReply>>> replies;
  for (int i = 0; i < 200; ++i) {
    replies.push_back(asio::co_spawn(
        io.io(),
        client.Post(server.url() + "/druid/v2", "application/json", std::to_string(i), kLimit),
        asio::use_future));
  }
  for (int i = 0; i < 200; ++i) {
    auto reply = replies[i].get();
    ASSERT_TRUE(reply.has_value()) << i << ": " << reply.error().message;
    EXPECT_EQ(reply->body, "reply to " + std::to_string(i));
  }
}

TEST(BeastClient, EachCallersLoopHasAPoolOfItsOwnAndResumesItsCallerThere) {
  LoopbackServer server([](const auto&) { return CannedReply{.body = "[]"}; });
  IoThreads first(1);
  IoThreads second(1);
  BeastClient client({&first.io(), &second.io()});
  const std::string url = server.url() + "/druid/v2";
  for (int round = 0; round < 3; ++round) {
    for (IoThreads* caller : {&first, &second}) {
      bool onCallersLoop = caller->Await([&]() -> asio::awaitable<bool> {
        auto reply = co_await client.Post(url, "application/json", "{}", kLimit);
        co_return reply.has_value() && caller->io().get_executor().running_in_this_thread();
      }());
      EXPECT_TRUE(onCallersLoop) << "round " << round;
    }
  }
  EXPECT_EQ(server.connections(), 2);

  IoThreads elsewhere(1);  // not one of the client's loops: served by the first pool
  bool onOwnLoop = elsewhere.Await([&]() -> asio::awaitable<bool> {
    auto reply = co_await client.Post(url, "application/json", "{}", kLimit);
    co_return reply.has_value() && elsewhere.io().get_executor().running_in_this_thread();
  }());
  EXPECT_TRUE(onOwnLoop);
}

TEST(BeastClient, ACallerThatLeavesOrAClosedClientEndsTheExchangeAtOnce) {
  const auto delay = 3s;
  LoopbackServer server([&](const testsupport::SeenRequest& r) {
    return CannedReply{.body = "[]", .delay = r.body == "slow" ? delay : 0s};
  });
  IoThreads io(1);
  auto client = std::make_unique<BeastClient>(io.io());
  const std::string url = server.url() + "/druid/v2";

  asio::cancellation_signal leave;
  auto cancelled = asio::co_spawn(io.io(), client->Post(url, "application/json", "slow", kLimit),
                                  asio::bind_cancellation_slot(leave.slot(), asio::use_future));
  std::this_thread::sleep_for(100ms);
  auto started = std::chrono::steady_clock::now();
  asio::post(io.io(), [&] { leave.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(cancelled.wait_for(delay / 2), std::future_status::ready);
  auto result = cancelled.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "request canceled");
  EXPECT_EQ(result.error().kind, platform::ErrorKind::CallerGone);
  EXPECT_LT(std::chrono::steady_clock::now() - started, delay / 2);
  EXPECT_TRUE(PostTo(io, *client, url, "fast").has_value()) << "still works after a cancel";

  auto orphaned = asio::co_spawn(io.io(), client->Post(url, "application/json", "slow", kLimit),
                                 asio::use_future);
  std::this_thread::sleep_for(100ms);
  client.reset();
  ASSERT_EQ(orphaned.wait_for(delay / 2), std::future_status::ready);
  auto closed = orphaned.get();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message, "http client closed");
}

// ---- https -------------------------------------------------------------------------------------

// A self-signed certificate for 127.0.0.1 only, and its key.
struct Certificate {
  Certificate() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("loopback broker"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    path = testing::TempDir() + "beast_client_test_ca.pem";
    FILE* f = std::fopen(path.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
  }
  ~Certificate() {
    X509_free(cert);
    EVP_PKEY_free(key);
    std::remove(path.c_str());
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string path;
};

// Answers every request on a TLS connection with 200 "tls", keeping the connection.
class TlsServer {
 public:
  explicit TlsServer(const Certificate& c)
      : tls_(asio::ssl::context::tls_server),
        acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    SSL_CTX_use_certificate(tls_.native_handle(), c.cert);
    SSL_CTX_use_PrivateKey(tls_.native_handle(), c.key);
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TlsServer() {
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  int served() const { return served_.load(); }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), tls_);
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    std::string in;
    for (;;) {
      // The client's requests here carry the body "{}" after their header section.
      size_t head = co_await asio::async_read_until(stream, asio::dynamic_buffer(in), "\r\n\r\n{}",
                                                    asio::use_awaitable);
      in.erase(0, head);
      ++served_;
      co_await asio::async_write(
          stream, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntls")),
          asio::use_awaitable);
    }
  }

  asio::io_context io_;
  asio::ssl::context tls_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<int> served_{0};
  std::thread thread_;
};

TEST(BeastClient, HttpsBrokersAreVerifiedAgainstTheTrustedCertificates) {
  Certificate certificate;
  TlsServer server(certificate);
  const std::string port = std::to_string(server.port());
  IoThreads io(1);
  {
    BeastClient untrusting(io.io());
    auto reply = PostTo(io, untrusting, "https://127.0.0.1:" + port + "/druid/v2");
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message, "SSL certificate problem: self-signed certificate");
  }
  // The store is read on a client's first https exchange (not at start-up, where it would cost
  // every service tens of milliseconds); SSL_CERT_FILE names it, as for libcurl.
  BeastClient trusting(io.io());
  ASSERT_EQ(setenv("SSL_CERT_FILE", certificate.path.c_str(), 1), 0);
  auto first = PostTo(io, trusting, "https://127.0.0.1:" + port + "/druid/v2");
  unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->body, "tls");
  auto second = PostTo(io, trusting, "https://127.0.0.1:" + port + "/druid/v2");
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(second->body, "tls");
  auto wrongName = PostTo(io, trusting, "https://localhost:" + port + "/druid/v2");
  ASSERT_FALSE(wrongName.has_value());
  EXPECT_EQ(wrongName.error().message,
            "SSL: no alternative certificate subject name matches target host name 'localhost'");
  EXPECT_EQ(server.served(), 2);
}

}  // namespace
