// The process's one outbound HTTP client: libcurl's multi interface driven from the server's
// event loop, so an exchange never holds a thread while it waits, and keep-alive connections
// shared by every caller (the chat notice; the Druid client uses BeastClient), pooled per loop
// thread so that an exchange never leaves its caller's thread. A request is never sent twice: a GET
// always goes on a connection of its own, which it does not keep.
#pragma once

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "platform/http/client_pools.h"
#include "platform/result.h"

namespace platform::http {

// The error of an exchange whose reply body went beyond the caller's cap (ErrorKind::ReplyTooLarge;
// a time limit that runs out is UpstreamTimeout, a cancelled caller CallerGone, any other
// failure Upstream).
std::string ReplyOverCapText(size_t maxReplyBytes);

// One libcurl multi handle and its transfers, on one loop thread (client.cpp).
struct CurlPool;
extern template class PooledClient<CurlPool>;

// A GET and a DELETE each go on a connection of their own, which they do not keep.
class Client : public PooledClient<CurlPool> {
 public:
  using PooledClient::PooledClient;
};

}  // namespace platform::http
