#include "server/server.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string_view>
#include <thread>

#include "analytics/client.h"
#include "api_v1/handlers.h"
#include "druid/client.h"
#include "druid/exchange_metrics.h"
#include "jaeger/handlers.h"
#include "platform/event_loop.h"
#include "platform/host_port.h"
#include "platform/http/beast_client.h"
#include "platform/http/client.h"
#include "platform/http/compression.h"
#include "platform/http/cors.h"
#include "platform/http/router.h"
#include "platform/log/logger.h"
#include "server/middlewares.h"
#include "server/probes.h"
#include "server/request_metrics.h"
#include "signup/handler.h"
#include "signup/limit.h"
#include "signup/notice.h"
#include "tempo/handlers.h"

namespace server {

namespace log = platform::log;

struct HTTPServer {
  explicit HTTPServer(const config::Settings& settings)
      : queryGate(static_cast<size_t>(settings.druid.maxConcurrentQueries)),
        noticeLimiter(settings.signupNotice.perMinute) {}

  platform::EventLoop loop;
  // Druid exchanges in flight, across both clients.
  druid::QueryGate queryGate;
  // The cap on sign-up notices, shared by every loop thread's handlers.
  signup::NoticeLimiter noticeLimiter;
  // The chat notice; it keeps connections per loop thread.
  platform::http::Client transport{loop.contexts()};
  // Both Druid clients and the broker's readiness probe; connections kept per loop thread.
  platform::http::BeastClient druidTransport{loop.contexts()};
  std::unique_ptr<analytics::Client> posthogClient;
  std::string distinctId;
  druid::Client client;  // native queries and SQL statements alike
  // The families' handler objects, each bound to its routes.
  std::unique_ptr<signup::Handler> signupHandler;
  std::unique_ptr<api_v1::Handlers> apiV1Handlers;
  std::unique_ptr<jaeger::Handlers> jaegerHandlers;
  Readiness readiness;
  platform::http::Router router;
  std::unique_ptr<RequestMetrics> requestMetrics;
  std::unique_ptr<platform::http::Server> server;

  // Connections and exchanges still running refer to everything below the loop.
  ~HTTPServer() { loop.Stop(); }
};

namespace {

platform::http::ServerLimits ServerLimitsOf(const config::HttpSettings& http) {
  platform::http::ServerLimits limits;
  limits.headerTimeout = http.headerTimeout;
  limits.bodyTimeout = http.bodyTimeout;
  limits.idleTimeout = http.idleTimeout;
  limits.writeTimeout = http.writeTimeout;
  limits.maxConnections = static_cast<size_t>(http.maxConnections);
  limits.maxBufferedBytes = static_cast<size_t>(http.maxBufferedBytes);
  return limits;
}

// Basic credentials on every Druid request (queries, their cancels, the readiness probe), when
// both settings are there; one of them alone sends none and says which is missing.
void SetDruidCredentials(platform::http::BeastClient& transport,
                         const config::DruidSettings& druid) {
  const std::string_view druidClientUrl = druid.url;
  const std::string& user = druid.user;
  const std::string& password = druid.password;
  if (user.empty() && password.empty()) return;
  if (user.empty() || password.empty()) {
    log::Error("Druid credentials incomplete: no Authorization header is sent",
               {log::F("missing", user.empty() ? "DruidUser" : "DruidPassword")});
    return;
  }
  // Basic authentication parts user and password at the first colon.
  if (user.find(':') != std::string::npos) {
    log::Error(
        "DruidUser holds a colon, which basic authentication cannot carry: no "
        "Authorization header is sent",
        {log::F("variable", "DruidUser")});
    return;
  }
  std::string scheme(druidClientUrl.substr(0, druidClientUrl.find("://")));
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme == "http") {
    log::Warn("DruidClientUrl is http://: the Druid credentials travel in the clear",
              {log::F("user", user)});
  }
  transport.SetAuthorization(platform::http::BasicAuthorization(user, password));
}

}  // namespace

std::unique_ptr<HTTPServer> createHTTPServer(const config::Settings& settings) {
  const config::DruidSettings& druid = settings.druid;
  auto s = std::make_unique<HTTPServer>(settings);
  signup::PrepareSignupNoticeMetrics();
  druid::PrepareExchangeMetrics();

  s->posthogClient = std::make_unique<analytics::Client>(analytics::Config{
      .ApiKey = settings.analytics.apiKey, .Endpoint = settings.analytics.endpoint});
  s->distinctId = analytics::NewDistinctId();

  SetDruidCredentials(s->druidTransport, druid);
  s->client.Url = druid.url;
  s->client.Datasource = druid.datasource;
  s->client.Debug = true;
  s->client.transport = &s->druidTransport;
  s->client.Timeout = druid.timeout.count();
  s->client.gate = &s->queryGate;
  s->client.QueryContext = druid.queryContext;
  s->client.MaxReplyBytes = static_cast<size_t>(druid.maxReplyBytes);

  s->signupHandler = std::make_unique<signup::Handler>(signup::Handler{
      .pc = *s->posthogClient,
      .distinctId = s->distinctId,
      .transport = s->transport,
      .signupNotice = {.chat = settings.signupNotice, .limiter = &s->noticeLimiter}});
  s->apiV1Handlers =
      std::make_unique<api_v1::Handlers>(api_v1::Handlers{.client = s->client,
                                                          .pc = *s->posthogClient,
                                                          .distinctId = s->distinctId,
                                                          .countErrors = settings.countErrors});
  s->jaegerHandlers = std::make_unique<jaeger::Handlers>(jaeger::Handlers{.client = s->client});
  s->router.Use([&pc = *s->posthogClient, &id = s->distinctId](platform::http::Handler next) {
    return analyticsMiddleware(pc, id, std::move(next));
  });
  s->router.Use(loggingMiddleware);
  // The route table of every family, in the order the metrics list them.
  signup::RegisterRoutes(s->router, *s->signupHandler);
  api_v1::RegisterRoutes(s->router, *s->apiV1Handlers);
  jaeger::RegisterRoutes(s->router, *s->jaegerHandlers);
  tempo::RegisterRoutes(s->router, s->client);

  const platform::http::Router& router = s->router;
  platform::http::Handler routed = [&router](platform::http::Request& request,
                                             platform::http::Response& response) {
    return router.Serve(request, response);
  };
  s->requestMetrics = std::make_unique<RequestMetrics>(s->router.Routes());
  // Metered outermost, so that a request's time includes compressing its reply.
  auto handler = Metered(
      *s->requestMetrics,
      platform::http::Compression(platform::http::Cors(Probes(s->readiness, std::move(routed)))));
  s->readiness.StartProbing(s->loop.context(), s->druidTransport, druid.url,
                            druid.readinessProbeInterval, std::chrono::seconds(2));
  s->server = std::make_unique<platform::http::Server>(s->loop.contexts(), std::move(handler),
                                                       ServerLimitsOf(settings.http));
  return s;
}

Server::Server(const config::Settings& settings)
    : listenAddress(settings.http.listen), httpServer(createHTTPServer(settings)) {}

Server::~Server() = default;

platform::Result<void> Server::initListener() {
  auto listener = platform::http::Listener::Listen(httpServer->loop.context(), listenAddress);
  if (!listener) return std::unexpected(listener.error());
  httpConn = std::move(*listener);
  log::Info("Query server started ...");
  return {};
}

platform::Result<void> Server::Start() {
  if (auto listening = initListener(); !listening) return listening;
  int port = platform::GetPort(httpConn->LocalAddress()).value_or(0);
  // The server lives as long as the process, so the task may keep using it.
  std::thread([this, port] { serve(port); }).detach();
  return {};
}

void Server::serve(int port) {
  log::Info("Starting HTTP server", {log::F("port", port), log::F("addr", listenAddress)});
  auto served = httpServer->server->Serve(*httpConn);
  if (!served) log::Error("Could not start HTTP server", {log::F("error", served.error().message)});
  // A drain ends serving on purpose; the process ends with it.
  if (served && httpServer->server->Draining()) return;
  {
    std::lock_guard lock(endedMutex);
    servingEnded = true;
  }
  ended.notify_all();
}

void Server::AwaitServingEnded() {
  std::unique_lock lock(endedMutex);
  ended.wait(lock, [this] { return servingEnded; });
}

size_t Server::Drain(std::chrono::steady_clock::time_point deadline) {
  // Readiness first: a balancer that asks while the rest goes on hears the truth.
  httpServer->readiness.SetDraining();
  httpServer->server->Drain();
  const size_t inFlight = httpServer->server->AwaitDrained(deadline);
  httpServer->posthogClient->FlushAndStop(
      std::min(deadline, std::chrono::steady_clock::now() + kLastDeliveryLimit));
  return inFlight;
}

}  // namespace server
