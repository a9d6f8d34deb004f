// Handlers of the SQL-backed endpoints: parse, run one query function, answer, with the statuses
// of the /api/v1 family (app::StatusOf).
#include <string>

#include "app/http_handler.h"
#include "app/parser_sql.h"
#include "app/span_params.h"
#include "druidQuery/sql_query_functions.h"

namespace app {

namespace {

// The front end shows four services; any other count is reported so we learn how installs
// differ. The enqueue never waits and its result changes nothing in the reply.
void reportServiceCount(analytics::Client& pc, const std::string& distinctId, size_t count) {
  // Four rows send nothing, while five rows, or none at all, send an event with that number.
  if (count == 4) return;
  (void)pc.Enqueue(analytics::Capture{
      .DistinctId = distinctId,
      .Event = "Different Number of Services",
      .Properties = {{"number", platform::json::Value(static_cast<double>(count))}},
  });
}

}  // namespace

boost::asio::awaitable<void> APIHandler::getServicesList(Request& r, Response& w) {
  auto result = co_await druidQuery::GetServicesList(client);
  if (handleError(w, result)) co_return;
  writeJSON(w, r, *result);
}

boost::asio::awaitable<void> APIHandler::getOperations(Request& r, Response& w) {
  // The path variable is used as it stood in the percent-encoded path.
  std::string service(r.pathVar("service"));
  // Checked before the kind is parsed, so a request that is wrong in both gets the service error.
  if (service.empty()) {
    platform::Error error{"service param not found", platform::ErrorKind::BadParameter};
    // handleError copies what it needs into the reply before it returns, so a pointer to a local
    // error is enough.
    handleError(w, &error);
    co_return;
  }
  auto kind = parseSpanKindParam(r);
  if (handleError(w, kind)) co_return;
  auto result = co_await druidQuery::GetOperations(client, std::move(service), std::move(*kind));
  if (handleError(w, result)) co_return;
  writeJSON(w, r, *result);
}

// There is no parse step, so a missing service is not an error: TagsStatement leaves out the
// service condition for an empty name.
boost::asio::awaitable<void> APIHandler::searchTags(Request& r, Response& w) {
  auto result = co_await druidQuery::GetTags(client, r.query("service"));
  if (handleError(w, result)) co_return;
  writeJSON(w, r, *result);
}

boost::asio::awaitable<void> APIHandler::searchTagValues(Request& r, Response& w) {
  // This is not a coroutine: it hands on the awaitable from parseRunAnswer, and nothing here runs
  // after the query. The lambda captures this, so the APIHandler must stay alive until the request
  // is done.
  return parseRunAnswer(r, w, parseGetTagValuesRequest, [this](auto params) {
    return druidQuery::GetTagValues(client, std::move(params));
  });
}

// Spelled out instead of using parseRunAnswer, because the number of services has to be reported
// between the query and the reply, and only when the query succeeded.
boost::asio::awaitable<void> APIHandler::getServices(Request& r, Response& w) {
  auto params = parseGetServicesRequest(r);
  if (handleError(w, params)) co_return;
  auto result = co_await druidQuery::GetServices(client, std::move(*params), countErrors);
  if (handleError(w, result)) co_return;
  reportServiceCount(pc, distinctId, result->size());
  writeJSON(w, r, *result);
}

boost::asio::awaitable<void> APIHandler::getServiceOverview(Request& r, Response& w) {
  return parseRunAnswer(r, w, parseGetServiceOverviewRequest, [this](auto params) {
    // countErrors decides whether the statement selects numErrors. When it is false that member
    // stays 0, which then says nothing about whether calls failed.
    return druidQuery::GetServiceOverview(client, std::move(params), countErrors);
  });
}

// Shares its parser with the next two handlers, so a change to the accepted parameters reaches all
// three; only the query function sets them apart.
boost::asio::awaitable<void> APIHandler::getServiceExternal(Request& r, Response& w) {
  return parseRunAnswer(r, w, parseGetServiceExternalRequest, [this](auto params) {
    return druidQuery::GetServiceExternal(client, std::move(params));
  });
}

boost::asio::awaitable<void> APIHandler::GetServiceExternalAvgDuration(Request& r, Response& w) {
  return parseRunAnswer(r, w, parseGetServiceExternalRequest, [this](auto params) {
    return druidQuery::GetServiceExternalAvgDuration(client, std::move(params));
  });
}

// The errors statement keeps the frame of the other external-call queries and adds a lower bound
// on StatusCode, so calls below kErrorStatusFrom are not counted.
boost::asio::awaitable<void> APIHandler::getServiceExternalErrors(Request& r, Response& w) {
  return parseRunAnswer(r, w, parseGetServiceExternalRequest, [this](auto params) {
    return druidQuery::GetServiceExternalErrors(client, std::move(params));
  });
}

// The statement groups by Name without a time bucket, so an endpoint gets one row for the whole
// range.
boost::asio::awaitable<void> APIHandler::getTopEndpoints(Request& r, Response& w) {
  return parseRunAnswer(r, w, parseGetTopEndpointsRequest, [this](auto params) {
    return druidQuery::GetTopEndpoints(client, std::move(params));
  });
}

// Counts spans of every kind, unlike the overview, whose statement keeps server spans only. The
// two call counts for one service can therefore differ.
boost::asio::awaitable<void> APIHandler::getUsage(Request& r, Response& w) {
  return parseRunAnswer(r, w, parseGetUsageRequest, [this](auto params) {
    return druidQuery::GetUsage(client, std::move(params));
  });
}

}  // namespace app
