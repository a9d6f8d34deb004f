// The /jaeger family, the query API that trace viewers speak: its handler object and its route
// table. Answers in that API's envelope, with the statuses replies::StatusOf gives
// Family::Jaeger.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "druid/client.h"
#include "platform/http/router.h"
#include "platform/http/types.h"

namespace jaeger {

using platform::http::Request;
using platform::http::Response;

struct Handlers {
  druid::Client& client;

  boost::asio::awaitable<void> services(Request& request, Response& response);
  boost::asio::awaitable<void> serviceOperations(Request& request, Response& response);
  boost::asio::awaitable<void> operations(Request& request, Response& response);
  boost::asio::awaitable<void> trace(Request& request, Response& response);
  boost::asio::awaitable<void> findTraces(Request& request, Response& response);
  boost::asio::awaitable<void> dependencies(Request& request, Response& response);
};

// Adds the six routes under /jaeger, in order, each bound to `handlers`.
void RegisterRoutes(platform::http::Router& router, Handlers& handlers);

}  // namespace jaeger
