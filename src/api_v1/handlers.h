// The /api/v1 family: its handler object (one per process, shared read-only by every request)
// and its route table. Each handler parses, runs one query function and answers through
// replies/ with this family's statuses.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "analytics/client.h"
#include "druid/client.h"
#include "platform/http/router.h"
#include "platform/http/types.h"

namespace api_v1 {

using platform::http::Request;
using platform::http::Response;

struct Handlers {
  druid::Client& client;  // the one Druid client, native and SQL
  analytics::Client& pc;  // the services count an install reports
  std::string distinctId;
  // The CountErrors setting: the services table and the overview count error spans.
  bool countErrors = false;

  // SQL statements (handlers_sql.cpp).
  boost::asio::awaitable<void> getServices(Request& request, Response& response);
  boost::asio::awaitable<void> getServicesList(Request& request, Response& response);
  boost::asio::awaitable<void> getServiceOverview(Request& request, Response& response);
  boost::asio::awaitable<void> GetServiceExternalAvgDuration(Request& request, Response& response);
  boost::asio::awaitable<void> getServiceExternalErrors(Request& request, Response& response);
  boost::asio::awaitable<void> getServiceExternal(Request& request, Response& response);
  boost::asio::awaitable<void> getOperations(Request& request, Response& response);
  boost::asio::awaitable<void> getTopEndpoints(Request& request, Response& response);
  boost::asio::awaitable<void> searchTags(Request& request, Response& response);
  boost::asio::awaitable<void> searchTagValues(Request& request, Response& response);
  boost::asio::awaitable<void> getUsage(Request& request, Response& response);
  // Native queries (handlers_native.cpp).
  boost::asio::awaitable<void> getApplicationPercentiles(Request& request, Response& response);
  boost::asio::awaitable<void> searchSpans(Request& request, Response& response);
  boost::asio::awaitable<void> searchSpansAggregates(Request& request, Response& response);
  boost::asio::awaitable<void> searchTraces(Request& request, Response& response);
};

// Adds the family's fifteen routes, in order, each bound to `handlers`. Routes are matched on the
// percent-encoded request path; path variables stay encoded.
void RegisterRoutes(platform::http::Router& router, Handlers& handlers);

}  // namespace api_v1
