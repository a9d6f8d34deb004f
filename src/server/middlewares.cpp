/*
 * Each function wraps a handler in another that does its own work around the call to next. The
 * analytics wrapper acts before that call, while the logging wrapper needs both sides of it to
 * measure the time.
 */
#include "server/middlewares.h"

#include <chrono>

#include "platform/log/logger.h"

namespace server {

using platform::http::Request;
using platform::http::Response;

platform::http::Handler analyticsMiddleware(analytics::Client& pc, const std::string& distinctId,
                                            platform::http::Handler next) {
  // The client and the id are held by reference, so both must outlive the handler; a temporary
  // string would dangle.
  return [&pc, &distinctId, next = std::move(next)](
             Request& request, Response& response) -> boost::asio::awaitable<void> {
    // Delivery problems are the analytics client's own business; a request never waits for it.
    (void)pc.Enqueue(analytics::Capture{distinctId, request.routeTemplate, {}});
    co_await next(request, response);
  };
}

platform::http::Handler loggingMiddleware(platform::http::Handler next) {
  return [next = std::move(next)](Request& request,
                                  Response& response) -> boost::asio::awaitable<void> {
    // A steady clock keeps wall-clock adjustments out of the measured time.
    auto started = std::chrono::steady_clock::now();
    co_await next(request, response);
    auto taken = std::chrono::steady_clock::now() - started;
    // Reached only when next returns: an exception from it skips the log line.
    platform::log::Info(request.routeTemplate + "\ttimeTaken: " +
                        platform::log::DurationText(
                            std::chrono::duration_cast<std::chrono::nanoseconds>(taken).count()));
  };
}

}  // namespace server
