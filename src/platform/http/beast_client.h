// The outbound client of the Druid exchanges, on Beast and Asio: one keep-alive pool per loop
// thread, the request written in one piece, the reply read into one buffer sized from its
// Content-Length. It does for these exchanges what `Client` (libcurl) does, with the same error
// texts for the same failures, at a fraction of the cost per exchange; `Client` stays for the
// peers where proxies and TLS variety matter more than microseconds.
//
// A request is never sent twice. A kept-alive connection is checked before it is reused, but the
// broker may still close it between that check and our request; the exchange then fails ("Empty
// reply from server") instead of going again on a fresh connection: the first send may have
// reached the broker, and a query run twice is worse than one failed request.
//
// Proxy variables are not read: every exchange goes directly to the host of its URL.
// Both Druid clients, their cancels and the broker's readiness probe use it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/client.h"
#include "platform/result.h"

namespace platform::http {

class BeastClient {
 public:
  explicit BeastClient(boost::asio::io_context& io);
  // One pool per context; an exchange uses the pool of the context that runs its caller (the
  // first pool serves other callers), so it never leaves its caller's thread.
  explicit BeastClient(const std::vector<boost::asio::io_context*>& contexts);
  ~BeastClient();
  BeastClient(const BeastClient&) = delete;
  BeastClient& operator=(const BeastClient&) = delete;

  // As Client::Post: `timeout` covers resolving, connecting, sending, waiting and reading the
  // whole body; a transport failure is an error, any status a reply; a body beyond
  // `maxReplyBytes` (0: no cap of the caller's) fails with ReplyOverCapText(maxReplyBytes).
  // A caller that is cancelled gets "request canceled" with kRequestCanceled at once.
  boost::asio::awaitable<Result<ClientReply>> Post(std::string url, std::string contentType,
                                                   std::string body,
                                                   std::chrono::nanoseconds timeout,
                                                   size_t maxReplyBytes = 0);
  // A GET or a DELETE, without a body.
  boost::asio::awaitable<Result<ClientReply>> Get(std::string url,
                                                  std::chrono::nanoseconds timeout);
  boost::asio::awaitable<Result<ClientReply>> Delete(std::string url,
                                                     std::chrono::nanoseconds timeout);

  struct Pool;

 private:
  Pool& pool();
  std::vector<std::shared_ptr<Pool>> pools_;
};

}  // namespace platform::http
