// The service's server: builds everything that answers requests (the route table of every API
// family, the middlewares, the operator probes, the request metrics), opens the listener and
// serves on a task of its own, which tells AwaitServingEnded when serving ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/settings.h"
#include "platform/http/server.h"
#include "platform/result.h"

namespace server {

// The event loop, the clients, the handler object, the router and the HTTP server, built once
// and kept for the life of the process.
struct HTTPServer;

// Builds the request path: analytics and logging middlewares around every family's routes, then
// CORS, then compression, served on a fresh event loop. Each part is handed its own settings.
std::unique_ptr<HTTPServer> createHTTPServer(const config::Settings& settings);

class Server {
 public:
  explicit Server(const config::Settings& settings);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener and starts the serve task; returns the listen error. Does not wait.
  platform::Result<void> Start();

  // Blocks until serving has ended (a drain's end does not count).
  void AwaitServingEnded();

  // The graceful end, once: /readyz answers 503 from now on, the listener closes, connections
  // that wait for a request close, and replies in flight close theirs. Waits for the requests in
  // flight until `deadline`, then gives the analytics queue its last delivery within what is left
  // of that, at most kLastDeliveryLimit. Returns the requests still in flight when the wait ended.
  // Blocks; not from a loop thread.
  size_t Drain(std::chrono::steady_clock::time_point deadline);

  // Usage events are worth less than a prompt end: a long grace period left over by quick
  // requests is not spent on an analytics service that does not answer.
  static constexpr std::chrono::seconds kLastDeliveryLimit{5};

 private:
  platform::Result<void> initListener();
  void serve(int port);

  std::string listenAddress;  // "0.0.0.0:8080" for the service
  std::optional<platform::http::Listener> httpConn;
  std::unique_ptr<HTTPServer> httpServer;
  std::mutex endedMutex;
  std::condition_variable ended;
  bool servingEnded = false;  // under endedMutex
};

}  // namespace server
