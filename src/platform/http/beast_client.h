// The outbound client of the Druid exchanges, on Beast and Asio: one keep-alive pool per loop
// thread, the request written in one piece, the reply read into one buffer sized from its
// Content-Length. It does for these exchanges what `Client` (libcurl) does, with the same error
// texts and error kinds for the same failures, at a fraction of the cost per exchange; `Client`
// stays for the peers where proxies and TLS variety matter more than microseconds.
//
// A request goes at most twice, the second time on a fresh connection and within the same time
// limit, when its first attempt ended without a reply that belongs to it:
// - it failed on a reused connection before any byte of a reply arrived: the broker (or a load
//   balancer in front of it) closed the idle connection just as the request went out, which the
//   check before reuse cannot see;
// - the reply named another request (PostOptions::idHeader): a stray reply on that connection
//   would otherwise be handed to this caller and shift every later one.
// The queries are read-only: a query run twice costs the broker time, while failing it loses the
// caller's answer, and handing it another request's rows is silent wrong data. A second failure
// ends the exchange with that failure's text.
//
// Proxy variables are not read: every exchange goes directly to the host of its URL.
// The Druid client (its native and SQL calls), its cancels and the broker's readiness probe use it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/client.h"
#include "platform/result.h"

namespace platform::http {

// What a POST may ask beyond its URL, body and time limit.
struct PostOptions {
  size_t maxReplyBytes =
      0;  // a longer reply fails with ReplyOverCapText; 0: no cap of the caller's
  // A reply header that names the request it answers, and the value this request sent. A final
  // reply that carries the header with another value, or a 200 reply without it, is not this
  // request's: its connection is closed, the reply is never returned, and the request goes once
  // more on a fresh connection (see above). Empty: no such check.
  std::string idHeader;
  std::string id;
  // Told, with the failure's text, when a first attempt is given up and the request sent again.
  std::function<void(const std::string& why)> onResend;
};

// The value of an `Authorization` header for HTTP basic authentication (RFC 7617).
std::string BasicAuthorization(std::string_view user, std::string_view password);

// The idle connections and live exchanges of one loop thread (beast_client.cpp).
struct BeastPool;
extern template class PooledClient<BeastPool>;

class BeastClient : public PooledClient<BeastPool> {
 public:
  using PooledClient::PooledClient;

  // As PooledClient's exchanges (Post, Get, Delete). A caller that is cancelled gets "request
  // canceled" (ErrorKind::CallerGone) at once; a time limit that runs out is UpstreamTimeout, a
  // reply over the cap ReplyTooLarge, any other failure Upstream.
  using PooledClient::Post;
  boost::asio::awaitable<Result<ClientReply>> Post(std::string url, std::string contentType,
                                                   std::string body,
                                                   std::chrono::nanoseconds timeout,
                                                   PostOptions options);

  // Every request of this client carries `Authorization: <value>` from now on (empty: none). Set
  // before the first exchange; the value is a secret, never part of an error text.
  void SetAuthorization(std::string value);
};

}  // namespace platform::http
