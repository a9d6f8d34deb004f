// The HTTP/1.1 server: plain HTTP with keep-alive, one coroutine per connection on the shared
// event loop. Requests are read whole (headers up to 1 MiB, bodies up to 1 MiB), handed to one
// handler as plain values, and answered with an exact Content-Length. Every phase of a
// connection but the handler's has a time limit, the number of connections has a cap and the
// memory of all unfinished requests together a budget, so that no caller can hold the server's
// memory or descriptors for longer than the limits allow.
// A drain ends serving gracefully: no new connections, the idle ones closed, the requests in
// flight answered.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request_checks.h"
#include "platform/http/types.h"
#include "platform/result.h"

namespace platform::http {

// A listening TCP socket.
class Listener {
 public:
  // Binds and listens on "host:port" (an IPv6 host in square brackets; an empty host means
  // every local address). The error reads like "listen tcp 0.0.0.0:8080: bind: address already
  // in use".
  static Result<Listener> Listen(boost::asio::io_context& io, std::string_view hostPort);

  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  // The bound address as "host:port", such as "127.0.0.1:39211" or "[::]:8080".
  std::string LocalAddress() const;

 private:
  friend class Server;
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct ServerLimits {
  size_t headerBytes = size_t{1} << 20;
  size_t bodyBytes = size_t{1} << 20;
  HeaderBounds header;
  // From a request's first byte to the end of its header section.
  std::chrono::nanoseconds headerTimeout = std::chrono::seconds(30);
  // From the end of the header section to the end of the body.
  std::chrono::nanoseconds bodyTimeout = std::chrono::seconds(60);
  // A kept-alive connection between requests.
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(120);
  // A reply write that makes no progress.
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(60);
  // Connections served at once; one over the cap is closed as soon as it is accepted. 0: no cap.
  size_t maxConnections = 0;
  // Memory that unfinished requests (their header so far, their body so far) may hold, over all
  // connections: each connection reads its first `unbudgetedBytes` outside the budget, so that an
  // ordinary request never waits on it, and whatever it holds beyond them counts against
  // `maxBufferedBytes`. A connection whose next read would pass the budget is answered 503 and
  // closed. Without it each of thousands of connections could hold a header or body of up to
  // 1 MiB for its whole time limit.
  size_t maxBufferedBytes = size_t{256} << 20;
  size_t unbudgetedBytes = size_t{64} << 10;
};

class ConnectionSet;

class Server {
 public:
  // Connections are served on the given contexts in turn, each on one for its whole life.
  Server(std::vector<boost::asio::io_context*> contexts, Handler handler, ServerLimits limits = {});
  ~Server();

  // Accepts connections on `listener` until accepting fails for good, and returns that failure,
  // or until a drain closes the listener, and returns success. Transient failures (too many open
  // files, a connection aborted before it was taken) are retried after a short, growing pause.
  // Blocks the calling thread, which must not be one of the event loop's. The listener must
  // outlive the serving.
  Result<void> Serve(Listener& listener);

  // Begins the drain; later calls do nothing more. The listener is closed, so that a new
  // connection is refused by the system; a connection that waits for its next request is closed;
  // a request in flight is answered with `Connection: close` and its connection closed after the
  // reply. Thread-safe; does not wait: AwaitDrained does.
  void Drain();
  bool Draining() const;

  // After Drain: waits until no request is in flight or `deadline` passes, and returns the
  // number still in flight. Not from a loop thread.
  size_t AwaitDrained(std::chrono::steady_clock::time_point deadline);

 private:
  std::vector<boost::asio::io_context*> contexts_;
  Handler handler_;
  ServerLimits limits_;
  // Shared with the connections, whose coroutines may outlive the server in a stopped loop.
  std::shared_ptr<ConnectionSet> connections_;
  std::mutex mu_;
  Listener* serving_ = nullptr;  // guarded by mu_: the listener Serve accepts on
};

}  // namespace platform::http
