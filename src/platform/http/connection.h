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
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "platform/http/server.h"
#include "platform/http/types.h"

namespace platform::http {

// The memory that the unfinished requests of one server may hold beyond what each connection has
// outside it, taken and given back as their buffers grow and shrink. Thread-safe.
class BufferBudget {
 public:
  explicit BufferBudget(size_t limit) : limit_(limit) {}
  // Takes `bytes`, or nothing when they would pass the limit (and then returns false).
  bool Take(size_t bytes);
  void Give(size_t bytes) { taken_.fetch_sub(bytes); }
  size_t Limit() const { return limit_; }
  // Counts a connection refused for the budget; at most one log line a second says how many were.
  void NoteRefusal();

 private:
  const size_t limit_;
  std::atomic<size_t> taken_{0};
  std::atomic<uint64_t> refused_{0};
  std::atomic<int64_t> lastRefusalLogged_{INT64_MIN / 2};  // steady-clock milliseconds
};

// The connections of one server, as far as a drain needs them: the requests in flight, and a way
// to reach every connection that waits for its next request. Connections live on several loop
// threads; each one's socket is only ever touched on its own context.
class ConnectionSet {
 public:
  // `maxBufferedBytes`: the budget of the connections' unfinished requests (ServerLimits).
  explicit ConnectionSet(size_t maxBufferedBytes) : buffered_(maxBufferedBytes) {}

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

  BufferBudget buffered_;
  std::atomic<bool> draining_{false};
  std::atomic<size_t> inFlight_{0};
  std::mutex mu_;
  std::condition_variable noneInFlight_;                 // waited on with mu_
  std::unordered_set<std::shared_ptr<Member>> members_;  // guarded by mu_
};

// Reads each request whole (header, then body), within the limits' sizes and times, hands it to
// `handler` and writes the reply. A request refused for its size, count or framing gets a
// text/plain "<code> <reason>" reply and the connection is closed, as is one whose unfinished
// request would pass the budget of buffered bytes (503); a time-out closes it without a reply.
// While the handler runs no time-out applies: the handler bounds its own work. The connection
// belongs to `connections` while it is served; `connections` must outlive it. The socket's
// io_context is run by one thread: the time-outs are entries on that context's DeadlineWheel.
boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket,
                                             const Handler& handler, const ServerLimits& limits,
                                             ConnectionSet& connections);

}  // namespace platform::http
