#include "server/request_metrics.h"

#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "server/probes.h"

namespace server {
namespace {

// Method labels: the methods HTTP defines, and "other" for any token a caller may send, so
// that no label holds request text.
constexpr std::array<std::string_view, 10> kMethods{
    "GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "CONNECT", "TRACE", "other"};

size_t MethodIndex(std::string_view method) {
  for (size_t i = 0; i + 1 < kMethods.size(); ++i) {
    if (kMethods[i] == method) return i;
  }
  return kMethods.size() - 1;
}

platform::metrics::ShardedHistogramFamily& Durations() {
  static auto& family = platform::metrics::NewShardedHistogramFamily(
      "query_service_http_request_duration_seconds",
      "Time from a request's arrival at the handlers to its answer, by route template",
      platform::metrics::DurationBuckets());
  return family;
}

}  // namespace

struct RequestMetrics::Route {
  std::string label;
  platform::metrics::ShardedHistogramFamily::Series* duration = nullptr;
  std::array<std::atomic<StatusTable*>, kMethods.size()> byMethod{};
  std::vector<std::unique_ptr<StatusTable>> tables;  // owned; guarded by making_
};

RequestMetrics::RequestMetrics(const std::vector<std::pair<std::string, std::string>>& routes)
    : requests_(platform::metrics::NewCounterFamily(
          "query_service_http_requests_total",
          "Requests answered, by route template (\"none\" when no route matched), method and "
          "status code")),
      durations_(Durations()),
      inFlight_(platform::metrics::NewGauge("query_service_http_requests_in_flight",
                                            "Requests being answered")) {
  auto add = [this](std::string label) {
    auto route = std::make_unique<Route>();
    route->label = std::move(label);
    route->duration = &durations_.Add({{"route", route->label}});
    routes_.push_back(std::move(route));
    return routes_.back().get();
  };
  for (const auto& [method, pathTemplate] : routes) {
    Route* route = add(pathTemplate);
    byTemplate_.emplace(route->label, route);
    // A route's usual answer shows at zero from the first scrape, so that a rate over it has a
    // starting point.
    counter(*route, MethodIndex(method), method, 200);
  }
  none_ = add(std::string(kNoRoute));
}

RequestMetrics::~RequestMetrics() = default;

RequestMetrics::Route& RequestMetrics::routeOf(std::string_view routeTemplate) {
  if (routeTemplate.empty()) return *none_;
  auto found = byTemplate_.find(routeTemplate);
  return found == byTemplate_.end() ? *none_ : *found->second;
}

platform::metrics::Counter RequestMetrics::counter(Route& route, size_t methodIndex,
                                                   std::string_view method, int status) {
  StatusTable* table = route.byMethod[methodIndex].load(std::memory_order_acquire);
  const auto code = static_cast<size_t>(status);
  if (table != nullptr) {
    if (const auto made = (*table)[code].load(std::memory_order_acquire)) return made;
  }
  std::lock_guard lock(making_);
  table = route.byMethod[methodIndex].load(std::memory_order_relaxed);
  if (table == nullptr) {
    route.tables.push_back(std::make_unique<StatusTable>());
    table = route.tables.back().get();
    route.byMethod[methodIndex].store(table, std::memory_order_release);
  }
  platform::metrics::Counter made = (*table)[code].load(std::memory_order_relaxed);
  if (!made) {
    made = requests_.Add({{"route", route.label},
                          {"method", std::string(kMethods[MethodIndex(method)])},
                          {"code", std::to_string(status)}});
    (*table)[code].store(made, std::memory_order_release);
  }
  return made;
}

void RequestMetrics::Record(std::string_view routeTemplate, std::string_view method, int status,
                            double seconds) {
  Route& route = routeOf(routeTemplate);
  route.duration->Observe(seconds);
  // Status codes are three digits on the wire; nothing else is ever answered.
  if (status < 0 || status >= 1000) return;
  counter(route, MethodIndex(method), method, status).Increment();
}

platform::http::Handler Metered(RequestMetrics& metrics, platform::http::Handler next) {
  return [&metrics, next = std::move(next)](
             platform::http::Request& request,
             platform::http::Response& response) -> boost::asio::awaitable<void> {
    if (IsOperatorPath(request.path)) {
      co_await next(request, response);
      co_return;
    }
    // Counts the request out however it ends: answered, or abandoned when its caller hung up
    // (then the coroutine is destroyed at its suspension point, and the caller's status is the
    // one proxies log for a caller that closed first).
    struct Meter {
      RequestMetrics& metrics;
      const platform::http::Request& request;
      std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
      int status = RequestMetrics::kCallerClosed;
      ~Meter() {
        metrics.InFlight().Decrement();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
        metrics.Record(request.routeTemplate, request.method, status, took.count());
      }
    } meter{metrics, request};
    metrics.InFlight().Increment();
    co_await next(request, response);
    // A handler whose caller hung up is cancelled and may still run to its end.
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() == boost::asio::cancellation_type::none) meter.status = response.status;
  };
}

}  // namespace server
