// Handlers of the SQL-backed endpoints: parse, run one query function, answer, with the statuses
// of the /api/v1 family (replies::StatusOf).
#include <string>

#include "api_v1/handlers.h"
#include "api_v1/parser_sql.h"
#include "api_v1/span_params.h"
#include "api_v1/sql_query_functions.h"
#include "replies/replies.h"

namespace api_v1 {

using replies::handleError;
using replies::parseRunAnswer;
using replies::writeJSON;

namespace {

// The front end shows four services; any other count is reported so we learn how installs
// differ. The enqueue never waits and its result changes nothing in the reply.
void reportServiceCount(analytics::Client& pc, const std::string& distinctId, size_t count) {
  // Zero services is reported too. With analytics off, Enqueue accepts the event and discards it,
  // so no check is needed here.
  if (count == 4) return;
  (void)pc.Enqueue(analytics::Capture{
      .DistinctId = distinctId,
      .Event = "Different Number of Services",
      .Properties = {{"number", platform::json::Value(static_cast<double>(count))}},
  });
}

}  // namespace

// Takes nothing from the request, so there is no parse step. When handleError returns true the
// handler ends there and writeJSON is not reached, which also keeps `*result` from being read on a
// failure.
boost::asio::awaitable<void> Handlers::getServicesList(Request& request, Response& response) {
  auto result = co_await api_v1::GetServicesList(client);
  if (handleError(response, result)) co_return;
  writeJSON(response, request, *result);
}

// Written out step by step because the service comes from the path and the kind from a separate
// parser.
boost::asio::awaitable<void> Handlers::getOperations(Request& request, Response& response) {
  // The path variable is used as it stood in the percent-encoded path.
  std::string service(request.pathVar("service"));
  if (service.empty()) {
    // Built by hand and passed by pointer, so that a missing service takes the same error path as
    // a failed parse or query.
    platform::Error error{"service param not found", platform::ErrorKind::BadParameter};
    handleError(response, &error);
    co_return;
  }
  // Checked before the query is started, so a refused kind costs no call to Druid.
  auto kind = parseSpanKindParam(request);
  if (handleError(response, kind)) co_return;
  auto result = co_await api_v1::GetOperations(client, std::move(service), std::move(*kind));
  if (handleError(response, result)) co_return;
  writeJSON(response, request, *result);
}

// The service parameter goes to GetTags as the request gives it, with no check in this handler.
boost::asio::awaitable<void> Handlers::searchTags(Request& request, Response& response) {
  auto result = co_await api_v1::GetTags(client, request.query("service"));
  if (handleError(response, result)) co_return;
  writeJSON(response, request, *result);
}

// Not a coroutine itself: it returns the awaitable of parseRunAnswer, which the caller awaits. The
// lambda runs the query on the parsed parameters and reaches the client through `this`.
boost::asio::awaitable<void> Handlers::searchTagValues(Request& request, Response& response) {
  return parseRunAnswer(request, response, parseGetTagValuesRequest, [this](auto params) {
    return api_v1::GetTagValues(client, std::move(params));
  });
}

// Keeps its own parse, query and answer steps because the size of the result is needed between the
// query and the reply.
boost::asio::awaitable<void> Handlers::getServices(Request& request, Response& response) {
  auto params = parseGetServicesRequest(request);
  if (handleError(response, params)) co_return;
  auto result = co_await api_v1::GetServices(client, std::move(*params), countErrors);
  if (handleError(response, result)) co_return;
  // Reached only after a successful query, so a failed one is not reported as a count of zero.
  reportServiceCount(pc, distinctId, result->size());
  writeJSON(response, request, *result);
}

// Passes countErrors on as getServices does, so both follow the same setting.
boost::asio::awaitable<void> Handlers::getServiceOverview(Request& request, Response& response) {
  return parseRunAnswer(request, response, parseGetServiceOverviewRequest, [this](auto params) {
    return api_v1::GetServiceOverview(client, std::move(params), countErrors);
  });
}

// The two handlers below use this same parser, so all three accept and refuse the same requests
// and differ only in the query function they run.
boost::asio::awaitable<void> Handlers::getServiceExternal(Request& request, Response& response) {
  return parseRunAnswer(request, response, parseGetServiceExternalRequest, [this](auto params) {
    return api_v1::GetServiceExternal(client, std::move(params));
  });
}

boost::asio::awaitable<void> Handlers::GetServiceExternalAvgDuration(Request& request,
                                                                     Response& response) {
  return parseRunAnswer(request, response, parseGetServiceExternalRequest, [this](auto params) {
    return api_v1::GetServiceExternalAvgDuration(client, std::move(params));
  });
}

boost::asio::awaitable<void> Handlers::getServiceExternalErrors(Request& request,
                                                                Response& response) {
  return parseRunAnswer(request, response, parseGetServiceExternalRequest, [this](auto params) {
    return api_v1::GetServiceExternalErrors(client, std::move(params));
  });
}

// The parameters are moved into the query function, so the lambda can use them for one call only.
boost::asio::awaitable<void> Handlers::getTopEndpoints(Request& request, Response& response) {
  return parseRunAnswer(request, response, parseGetTopEndpointsRequest, [this](auto params) {
    return api_v1::GetTopEndpoints(client, std::move(params));
  });
}

// Parse and query errors are left to parseRunAnswer, so this handler adds no handling of its own.
boost::asio::awaitable<void> Handlers::getUsage(Request& request, Response& response) {
  return parseRunAnswer(request, response, parseGetUsageRequest, [this](auto params) {
    return api_v1::GetUsage(client, std::move(params));
  });
}

}  // namespace api_v1
