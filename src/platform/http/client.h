// The process's one outbound HTTP client: libcurl's multi interface driven from the server's
// event loop, so an exchange never holds a thread while it waits, and keep-alive connections
// shared by every caller (the chat notice; the Druid client uses BeastClient), pooled per loop
// thread so that an exchange never leaves its caller's thread. A request is never sent twice: a GET
// always goes on a connection of its own, which it does not keep.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/client_pools.h"
#include "platform/result.h"

namespace platform::http {

// The error of an exchange whose reply body went beyond the caller's cap (ErrorKind::ReplyTooLarge;
// a time limit that runs out is UpstreamTimeout, a cancelled caller CallerGone, any other
// failure Upstream).
std::string ReplyOverCapText(size_t maxReplyBytes);

struct ClientReply {
  int status = 0;
  std::string statusText;  // code and reason phrase, as in "500 Internal Server Error"
  // The Druid client's replies keep platform::json::kReplyPadding bytes of room past their end,
  // so that the JSON layer reads a broker reply where it lies rather than from a copy of it.
  std::string body;
};

// One libcurl multi handle and its transfers, on one loop thread (client.cpp).
struct CurlPool;
extern template class PooledClient<CurlPool>;

class Client : public PooledClient<CurlPool> {
 public:
  using PooledClient::PooledClient;

  // One exchange; `timeout` covers connecting, sending, waiting and reading the whole body.
  // A transport failure (no connection, reset, time limit) is an error; any status is a reply.
  // A reply body beyond `maxReplyBytes` (0: no cap) ends the exchange as soon as it shows, with
  // the error ReplyOverCapText(maxReplyBytes).
  boost::asio::awaitable<Result<ClientReply>> Post(std::string url, std::string contentType,
                                                   std::string body,
                                                   std::chrono::nanoseconds timeout,
                                                   size_t maxReplyBytes = 0);
  boost::asio::awaitable<Result<ClientReply>> Get(std::string url,
                                                  std::chrono::nanoseconds timeout);
  // A DELETE without a body, on a connection of its own as a GET.
  boost::asio::awaitable<Result<ClientReply>> Delete(std::string url,
                                                     std::chrono::nanoseconds timeout);
};

}  // namespace platform::http
