/*
 * Turns a native query record into a JSON body, posts it and passes along a decoder that feeds the
 * reply back into the same record. An encoding failure returns before anything is logged or sent.
 * QueryRaw skips both the record and the decoder.
 */
#include "godruid/client.h"

#include <utility>

#include "godruid/exchange.h"
#include "platform/log/logger.h"

namespace godruid {

// The record is held by reference across the suspension and changed on the way, so it must outlive
// the call and serve one request at a time.
boost::asio::awaitable<platform::Result<std::string>> Client::Query(godruid::Query& query) {
  query.setup();
  // Indents by 2 in debug mode and by 0 otherwise, with 16384 bytes as the limit for the indented
  // form.
  auto body = query.encodeBody(Debug ? 2 : 0, kMaxIndentedBodyBytes);
  if (!body) co_return std::unexpected(body.error());
  // Logged as it is sent, compact or indented.
  platform::log::Info(body->text);
  co_return co_await exchange(
      std::move(body->text), [&query](const std::string& reply) { return query.onResponse(reply); },
      body->indented);
}

boost::asio::awaitable<platform::Result<std::string>> Client::QueryRaw(std::string body) {
  co_return co_await exchange(std::move(body), {});
}

boost::asio::awaitable<platform::Result<std::string>> Client::exchange(std::string body,
                                                                       ReplyDecoder decode,
                                                                       bool pretty) {
  ExchangeSettings settings{Url,
                            EndPoint,
                            "/druid/v2",
                            Timeout,
                            Debug,
                            MaxReplyBytes,
                            gate,
                            QueryContext ? "queryId" : nullptr,
                            ExchangeKind::Native,
                            std::move(decode)};
  settings.pretty = pretty;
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
