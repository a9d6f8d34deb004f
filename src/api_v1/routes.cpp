// The route table of the /api/v1 family: one line per route.
#include "api_v1/handlers.h"

namespace api_v1 {

// Binds each path to a member function of the one Handlers object. That object is captured by
// reference, so it must outlive the router and every request still running.
void RegisterRoutes(platform::http::Router& router, Handlers& handlers) {
  using Method = boost::asio::awaitable<void> (Handlers::*)(Request&, Response&);
  auto add = [&](const char* method, const char* path, Method handler) {
    // The member pointer is copied into the closure because add's parameter is gone once add
    // returns. The closure is no coroutine itself: it only hands on the awaitable of the handler,
    // so nothing captured in it is needed after the call.
    router.Handle(method, path, [&handlers, handler](Request& request, Response& response) {
      return (handlers.*handler)(request, response);
    });
  };
  add("GET", "/api/v1/get_percentiles", &Handlers::getApplicationPercentiles);
  add("GET", "/api/v1/services", &Handlers::getServices);
  add("GET", "/api/v1/services/list", &Handlers::getServicesList);
  add("GET", "/api/v1/service/overview", &Handlers::getServiceOverview);
  add("GET", "/api/v1/service/externalAvgDuration", &Handlers::GetServiceExternalAvgDuration);
  add("GET", "/api/v1/service/externalErrors", &Handlers::getServiceExternalErrors);
  add("GET", "/api/v1/service/external", &Handlers::getServiceExternal);
  add("GET", "/api/v1/service/{service}/operations", &Handlers::getOperations);
  add("GET", "/api/v1/service/top_endpoints", &Handlers::getTopEndpoints);
  add("GET", "/api/v1/spans", &Handlers::searchSpans);
  add("GET", "/api/v1/spans/aggregates", &Handlers::searchSpansAggregates);
  add("GET", "/api/v1/tags", &Handlers::searchTags);
  add("GET", "/api/v1/tags/values", &Handlers::searchTagValues);
  add("GET", "/api/v1/traces/{traceId}", &Handlers::searchTraces);
  add("GET", "/api/v1/usage", &Handlers::getUsage);
}

}  // namespace api_v1
