// The operator's probes, answered before the router on the service's own port: `GET /healthz`
// (the process serves) and `GET /readyz` (the broker answered its last health probe). Neither is
// an API route: no redirect, no request log line, no analytics event.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/beast_client.h"
#include "platform/http/types.h"

namespace server {

// Whether the broker answered its health probe the last time it was asked. The probe runs in the
// background, never once per readiness request: a crowd of probes would otherwise be a crowd of
// broker requests.
class Readiness {
 public:
  // A drain wins over the probe: a process on its way out takes no more traffic.
  bool Ready() const {
    return !draining_.load(std::memory_order_relaxed) && ready_.load(std::memory_order_relaxed);
  }
  // Not ready from now on, whatever the broker answers. Thread-safe.
  void SetDraining() { draining_.store(true, std::memory_order_relaxed); }

  // Asks `{druidClientUrl}/status/health` every `interval`, each time within `limit`; ready
  // while the answer is 200 `true`. Runs on `io` until it stops.
  void StartProbing(boost::asio::io_context& io, platform::http::BeastClient& transport,
                    std::string druidClientUrl, std::chrono::nanoseconds interval,
                    std::chrono::nanoseconds limit);

 private:
  boost::asio::awaitable<void> probeLoop(platform::http::BeastClient& transport, std::string url,
                                         std::chrono::nanoseconds interval,
                                         std::chrono::nanoseconds limit);
  std::atomic<bool> ready_{false};
  std::atomic<bool> draining_{false};
};

// `/healthz`, `/readyz` and `/metrics`: the operator's paths, answered before the router and
// left out of the request log, the analytics events and the request metrics.
bool IsOperatorPath(std::string_view path);

// Wraps `next` (the router): the operator's paths are answered here (GET only; 405 for another
// method, as on the routes), everything else goes on.
platform::http::Handler Probes(const Readiness& readiness, platform::http::Handler next);

}  // namespace server
