// The /tempo family, the HTTP query API of Grafana's default trace data source (its URL is
// http://<host>:8080/tempo): the handlers and the route table. Failures answer with the statuses
// replies::StatusOf gives Family::Tempo, as plain text: that data source puts the body into its
// error message as it is.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "druid/client.h"
#include "platform/http/router.h"
#include "platform/http/types.h"

namespace tempo {

using platform::http::Request;
using platform::http::Response;

// Every handler of the family has this form: the shared Druid client, the request, its reply.
using Handler = boost::asio::awaitable<void> (*)(druid::Client& client, Request& request,
                                                 Response& response);

// The data source's "Save & test": 200 with the text "echo".
boost::asio::awaitable<void> Echo(druid::Client& client, Request& request, Response& response);
// The build record; its version stays below the first one the data source would ask for gRPC
// streaming from, which this service does not serve.
boost::asio::awaitable<void> BuildInfo(druid::Client& client, Request& request, Response& response);

// One trace by id as OTLP, protobuf when `Accept` asks for it, else JSON. v1: an unknown trace
// is a 404 with an empty body, one cut at the read's cap a 422; v2: 200 either way, the trace
// empty or marked PARTIAL.
boost::asio::awaitable<void> TraceV1(druid::Client& client, Request& request, Response& response);
boost::asio::awaitable<void> TraceV2(druid::Client& client, Request& request, Response& response);

// Traces whose spans match a TraceQL `q` (or the older logfmt `tags`), newest first, each with
// its matching span set.
boost::asio::awaitable<void> SearchTraces(druid::Client& client, Request& request,
                                          Response& response);

// The tag names of the window per scope (`scope`), v1 as one list, v2 per scope; and the
// values of one tag (the rest of the path), v1 as texts, v2 with their types. `limit` is taken
// and held to 1,000; `start`/`end` default to the last hour.
boost::asio::awaitable<void> TagNamesV1(druid::Client& client, Request& request,
                                        Response& response);
boost::asio::awaitable<void> TagNamesV2(druid::Client& client, Request& request,
                                        Response& response);
boost::asio::awaitable<void> TagValuesV1(druid::Client& client, Request& request,
                                         Response& response);
boost::asio::awaitable<void> TagValuesV2(druid::Client& client, Request& request,
                                         Response& response);

// Adds the routes under /tempo, each bound to `client`.
void RegisterRoutes(platform::http::Router& router, druid::Client& client);

}  // namespace tempo
