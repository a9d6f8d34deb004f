// The API's handler object, its route table and the two reply helpers every endpoint uses:
// writeJSON for a result, handleError for the JSON error envelope.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "analytics/client.h"
#include "app/signup_notice.h"
#include "godruid/client.h"
#include "platform/http/client.h"
#include "platform/http/router.h"
#include "platform/http/types.h"
#include "platform/json/json.h"
#include "platform/result.h"

namespace app {

using platform::http::Request;
using platform::http::Response;

struct structuredError {
  int Code = 0;
  std::string Msg;
};

// The body of every error reply; only `errors` ever carries anything.
struct structuredResponse {
  platform::json::Value Data;
  int64_t Total = 0;
  int64_t Limit = 0;
  int64_t Offset = 0;
  std::vector<structuredError> Errors;
};

}  // namespace app

template <>
struct platform::json::Shape<app::structuredError> {
  static constexpr auto fields =
      std::make_tuple(Member("code", &app::structuredError::Code, OmitEmpty),
                      Member("msg", &app::structuredError::Msg));
};

template <>
struct platform::json::Shape<app::structuredResponse> {
  static constexpr auto fields =
      std::make_tuple(Member("data", &app::structuredResponse::Data),
                      Member("total", &app::structuredResponse::Total),
                      Member("limit", &app::structuredResponse::Limit),
                      Member("offset", &app::structuredResponse::Offset),
                      Member("errors", &app::structuredResponse::Errors));
};

namespace app {

// One per process, shared read-only by every request; each endpoint handler is a member.
struct APIHandler {
  godruid::Client& client;  // the one Druid client, native and SQL
  analytics::Client& pc;
  std::string distinctId;
  platform::http::Client& transport;  // the shared outbound pool, for the sign-up's chat notice
  SignupNotice signupNotice;
  // The CountErrors setting: the services table and the overview count error spans.
  bool countErrors = false;

  boost::asio::awaitable<void> user(Request& r, Response& w);
  boost::asio::awaitable<void> getApplicationPercentiles(Request& r, Response& w);
  boost::asio::awaitable<void> getServices(Request& r, Response& w);
  boost::asio::awaitable<void> getServicesList(Request& r, Response& w);
  boost::asio::awaitable<void> getServiceOverview(Request& r, Response& w);
  boost::asio::awaitable<void> GetServiceExternalAvgDuration(Request& r, Response& w);
  boost::asio::awaitable<void> getServiceExternalErrors(Request& r, Response& w);
  boost::asio::awaitable<void> getServiceExternal(Request& r, Response& w);
  boost::asio::awaitable<void> getOperations(Request& r, Response& w);
  boost::asio::awaitable<void> getTopEndpoints(Request& r, Response& w);
  boost::asio::awaitable<void> searchSpans(Request& r, Response& w);
  boost::asio::awaitable<void> searchSpansAggregates(Request& r, Response& w);
  boost::asio::awaitable<void> searchTags(Request& r, Response& w);
  boost::asio::awaitable<void> searchTagValues(Request& r, Response& w);
  boost::asio::awaitable<void> searchTraces(Request& r, Response& w);
  boost::asio::awaitable<void> getUsage(Request& r, Response& w);

  // The query API under /jaeger that trace viewers speak (handlers_jaeger.cpp).
  boost::asio::awaitable<void> jaegerServices(Request& r, Response& w);
  boost::asio::awaitable<void> jaegerServiceOperations(Request& r, Response& w);
  boost::asio::awaitable<void> jaegerOperations(Request& r, Response& w);
  boost::asio::awaitable<void> jaegerTrace(Request& r, Response& w);
  boost::asio::awaitable<void> jaegerFindTraces(Request& r, Response& w);
  boost::asio::awaitable<void> jaegerDependencies(Request& r, Response& w);
};

APIHandler NewAPIHandler(godruid::Client& client, analytics::Client& pc, std::string distinctId,
                         platform::http::Client& transport, SignupNotice signupNotice,
                         bool countErrors);

// Routes are matched on the percent-encoded request path; path variables stay encoded.
platform::http::Router NewRouter();

// Adds the sixteen API routes and the six under /jaeger, in order, each bound to this handler
// object.
void RegisterRoutes(platform::http::Router& router, APIHandler& handler);

// A successful reply: `result` as JSON, indented by four blanks when the `pretty` parameter is
// set to anything but "false".
template <class T>
void writeJSON(Response& w, const Request& r, const T& result) {
  const std::string& pretty = r.query("pretty");
  int indent = !pretty.empty() && pretty != "false" ? 4 : 0;
  w.headers.set("Content-Type", "application/json");
  // Moved, not appended, into an empty body: a big reply is not copied once more.
  std::string json = platform::json::Encode(result, indent);
  if (w.body.empty()) {
    w.body = std::move(json);
  } else {
    w.body += json;
  }
}

// The API families. Each answers a failure with the status its kind has in that family (the
// envelope is the same for both); StatusOf is the one place that says which.
enum class Family {
  ApiV1,   // every failure a 400 but an overload (503) and a caller that left (499)
  Jaeger,  // 400 bad parameter, 404 not found, 500 Druid's failures, 503 overload, 499 gone
};

int StatusOf(Family family, platform::ErrorKind kind);

// Writes the error envelope when there is an error, with the status `family` gives its kind
// (an overload adds Retry-After: 1; a 500 is logged), and tells whether it did; the caller
// returns at once when it did.
bool handleError(Response& w, const platform::Error* error, Family family = Family::ApiV1);

template <class T>
bool handleError(Response& w, const platform::Result<T>& result, Family family = Family::ApiV1) {
  return handleError(w, result ? nullptr : &result.error(), family);
}

// What almost every endpoint does: parse the request into its parameter record, run one query
// function with it, and answer its result or the first error.
template <class Parse, class Run>
boost::asio::awaitable<void> parseRunAnswer(Request& r, Response& w, Parse parse, Run run) {
  auto params = parse(r);
  if (handleError(w, params)) co_return;
  auto result = co_await run(std::move(*params));
  if (handleError(w, result)) co_return;
  writeJSON(w, r, *result);
}

}  // namespace app
