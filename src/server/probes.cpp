/*
 * Keeps a readiness flag current in the background and answers the operator's paths ahead of the
 * wrapped handler. probeLoop stores the outcome of each broker check, and the handler built by
 * Probes merely reads it through Ready. The flag starts false, so readiness is refused until a
 * first check succeeds.
 */
#include "server/probes.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string_view>
#include <utility>

#include "platform/metrics/registry.h"

namespace server {

namespace asio = boost::asio;

void Readiness::StartProbing(asio::io_context& io, platform::http::BeastClient& transport,
                             std::string druidClientUrl, std::chrono::nanoseconds interval,
                             std::chrono::nanoseconds limit) {
  // The spawned loop uses this object and the transport by reference, so both must outlive it; the
  // address is handed over by value.
  asio::co_spawn(
      io, probeLoop(transport, std::move(druidClientUrl) + "/status/health", interval, limit),
      asio::detached);
}

asio::awaitable<void> Readiness::probeLoop(platform::http::BeastClient& transport, std::string url,
                                           std::chrono::nanoseconds interval,
                                           std::chrono::nanoseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Asking before the first wait lets readiness turn true without an interval's delay. The wait
    // starts after the reply: with a 5 s interval and a 2 s reply, checks begin 7 s apart.
    auto reply = co_await transport.Get(url, limit);
    // A failed exchange counts as unhealthy, and the prefix test accepts a body that ends in a
    // line feed.
    const bool healthy = reply && reply->status == 200 && reply->body.starts_with("true");
    // Relaxed order is enough because no other data is published through the flag.
    ready_.store(healthy, std::memory_order_relaxed);
    timer.expires_after(interval);
    // as_tuple delivers a cancelled wait as an error code instead of an exception.
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // the loop is stopping
  }
}

namespace {

void Answer(platform::http::Response& response, int status, std::string body,
            std::string_view contentType = "text/plain; charset=utf-8") {
  response.status = status;
  response.headers.set("Content-Type", contentType);
  response.headers.set("X-Content-Type-Options", "nosniff");
  response.body = std::move(body);
}

}  // namespace

bool IsOperatorPath(std::string_view path) {
  // Whole paths are compared, so "/healthz/" goes on to the wrapped handler.
  return path == "/healthz" || path == "/readyz" || path == "/metrics";
}

platform::http::Handler Probes(const Readiness& readiness, platform::http::Handler next) {
  return [&readiness, next = std::move(next)](
             platform::http::Request& request,
             platform::http::Response& response) -> asio::awaitable<void> {
    if (!IsOperatorPath(request.path)) {
      co_await next(request, response);
      co_return;
    }
    const bool health = request.path == "/healthz";
    // As on the API's routes: one method, and 405 with an empty body for any other.
    if (request.method != "GET") {
      response.status = 405;
    } else if (request.path == "/metrics") {
      Answer(response, 200, platform::metrics::Exposition(),
             platform::metrics::kExpositionContentType);
    } else if (health || readiness.Ready()) {
      // Health skips the readiness test, so a draining process still answers 200 here while
      // /readyz gives 503.
      Answer(response, 200, "ok");
    } else {
      Answer(response, 503, "not ready");
    }
  };
}

}  // namespace server
