// The request metrics: requests by route template, method and status, their durations by
// route, and the requests in flight. Every handle is made at start-up from the route table, so
// that a request only updates atomics and its own thread's histogram shard.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/http/types.h"
#include "platform/metrics/handles.h"
#include "platform/metrics/sharded_histogram.h"

namespace server {

class RequestMetrics {
 public:
  // The route label of a request that matched no route: redirects, 404s, 405s, preflights.
  static constexpr std::string_view kNoRoute = "none";
  // The status a request is counted with when its caller hung up before the answer: 499, as
  // proxies log a caller that closed first.
  static constexpr int kCallerClosed = 499;

  // `routes`: method and template of each route.
  explicit RequestMetrics(const std::vector<std::pair<std::string, std::string>>& routes);
  RequestMetrics(const RequestMetrics&) = delete;
  RequestMetrics& operator=(const RequestMetrics&) = delete;
  ~RequestMetrics();

  // Counts one answered request. `routeTemplate` is empty for a request that matched no route.
  void Record(std::string_view routeTemplate, std::string_view method, int status, double seconds);

  const platform::metrics::Gauge& InFlight() const { return inFlight_; }

 private:
  // One counter per status code, made the first time that code is answered on the route.
  using StatusTable = std::array<std::atomic<platform::metrics::Counter>, 1000>;
  static_assert(std::atomic<platform::metrics::Counter>::is_always_lock_free);
  struct Route;

  Route& routeOf(std::string_view routeTemplate);
  platform::metrics::Counter counter(Route& route, size_t methodIndex, std::string_view method,
                                     int status);

  platform::metrics::CounterFamily requests_;
  platform::metrics::ShardedHistogramFamily& durations_;
  platform::metrics::Gauge inFlight_;
  std::vector<std::unique_ptr<Route>> routes_;
  std::unordered_map<std::string_view, Route*> byTemplate_;  // fixed once made
  Route* none_ = nullptr;
  std::mutex making_;  // only while a route's first counter of a status code is made
};

// Wraps the whole handler chain: meters every request but the operator's own paths.
platform::http::Handler Metered(RequestMetrics& metrics, platform::http::Handler next);

}  // namespace server
