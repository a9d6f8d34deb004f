#include "godruid/exchange.h"

#include <utility>

namespace godruid {

std::chrono::nanoseconds ExchangeTimeout(int64_t timeout) {
  return timeout == 0 ? kDefaultTimeout : std::chrono::nanoseconds(timeout);
}

std::string ExchangeUrl(const ExchangeSettings& settings) {
  std::string url = settings.url;
  url += settings.endPoint.empty() ? settings.defaultEndPoint : settings.endPoint;
  // The broker then indents its JSON reply, which makes the debug copies readable.
  if (settings.debug) url += "?pretty";
  return url;
}

boost::asio::awaitable<platform::Result<std::string>> Exchange(platform::http::Client& transport,
                                                               ExchangeSettings settings,
                                                               DebugCopies copies,
                                                               std::string body) {
  std::string url = ExchangeUrl(settings);
  if (settings.debug) {
    std::lock_guard lock(copies.mu);
    copies.lastRequest = body;
  }
  auto reply = co_await transport.Post(std::move(url), "application/json", std::move(body),
                                       ExchangeTimeout(settings.timeout));
  if (!reply) co_return std::unexpected(reply.error());
  if (settings.debug) {
    std::lock_guard lock(copies.mu);
    copies.lastResponse = reply->body;
  }
  if (reply->status != 200) {
    co_return platform::Fail(reply->statusText + ": " + reply->body);
  }
  co_return std::move(reply->body);
}

}  // namespace godruid
