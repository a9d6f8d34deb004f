// One accepted connection of the HTTP server, served request after request until either side
// ends it or one of the server's time-outs does, and what the connections of one server share
// so that it can be drained.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "platform/http/server.h"
#include "platform/http/types.h"

namespace platform::http {

// The connections of one server, as far as a drain needs them: the requests in flight, and a way
// to reach every connection that waits for its next request. Connections live on several loop
// threads; each one's socket is only ever touched on its own context.
class ConnectionSet {
 public:
  // Begins the drain; later calls do nothing more. From now on every reply says
  // `Connection: close` and ends its connection, and every connection that waits for a request
  // (kept alive between requests, or accepted and silent so far) is closed, each on its own
  // context. A connection whose next request has begun to arrive is served. Thread-safe; does not
  // wait.
  void Drain();
  bool Draining() const { return draining_.load(); }

  // Requests from their first byte to the end of their reply (or of their connection).
  size_t InFlight() const { return inFlight_.load(); }

  // Waits until no request is in flight or `deadline` passes, and returns the number still in
  // flight. Not from a loop thread: the requests it waits for may need that thread.
  size_t AwaitNoneInFlight(std::chrono::steady_clock::time_point deadline);

 private:
  friend boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket, const Handler&,
                                                      const ServerLimits&, ConnectionSet&);
  struct Member;
  class Membership;
  class RequestInFlight;

  std::atomic<bool> draining_{false};
  std::atomic<size_t> inFlight_{0};
  std::mutex mu_;
  std::condition_variable noneInFlight_;                 // waited on with mu_
  std::unordered_set<std::shared_ptr<Member>> members_;  // guarded by mu_
};

// Reads each request whole (header, then body), within the limits' sizes and times, hands it to
// `handler` and writes the reply. A request refused for its size, count or framing gets a
// text/plain "<code> <reason>" reply and the connection is closed; a time-out closes it without
// a reply. While the handler runs no time-out applies: the handler bounds its own work. The
// connection belongs to `connections` while it is served; `connections` must outlive it.
boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket,
                                             const Handler& handler, const ServerLimits& limits,
                                             ConnectionSet& connections);

}  // namespace platform::http
