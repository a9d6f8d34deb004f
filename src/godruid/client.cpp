#include "godruid/client.h"

#include <utility>

#include "godruid/exchange.h"
#include "platform/log/logger.h"

namespace godruid {

boost::asio::awaitable<platform::Result<std::string>> Client::Query(godruid::Query& query) {
  query.setup();
  auto body = query.encode(Debug ? 2 : 0);
  if (!body) co_return std::unexpected(body.error());
  platform::log::Info(*body);
  auto reply = co_await QueryRaw(std::move(*body));
  if (!reply) co_return reply;
  if (auto decoded = query.onResponse(*reply); !decoded) {
    co_return std::unexpected(decoded.error());
  }
  co_return reply;
}

boost::asio::awaitable<platform::Result<std::string>> Client::QueryRaw(std::string body) {
  ExchangeSettings settings{Url,   EndPoint,      "/druid/v2", Timeout,
                            Debug, MaxReplyBytes, gate,        QueryContext ? "queryId" : nullptr};
  co_return co_await Exchange(*transport, std::move(settings), {mu_, lastRequest_, lastResponse_},
                              std::move(body));
}

std::string Client::LastRequest() const {
  std::lock_guard lock(mu_);
  return lastRequest_;
}

std::string Client::LastResponse() const {
  std::lock_guard lock(mu_);
  return lastResponse_;
}

}  // namespace godruid
