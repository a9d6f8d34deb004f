// Handlers of the endpoints on native queries: parse, run one query function, answer, with the
// statuses of the /api/v1 family (replies::StatusOf) and the error's own text.
#include <string>

#include "api_v1/handlers.h"
#include "api_v1/native_query_functions.h"
#include "api_v1/parser_native.h"
#include "replies/replies.h"

namespace api_v1 {

using replies::handleError;
using replies::parseRunAnswer;
using replies::writeJSON;

boost::asio::awaitable<void> Handlers::searchTraces(Request& request, Response& response) {
  return parseRunAnswer(request, response, parseSearchTracesRequest, [this](auto params) {
    return api_v1::SearchTraces(client, std::move(params));
  });
}

boost::asio::awaitable<void> Handlers::searchSpans(Request& request, Response& response) {
  return parseRunAnswer(request, response, parseSpanSearchRequest, [this](auto params) {
    return api_v1::SearchSpans(client, std::move(params));
  });
}

boost::asio::awaitable<void> Handlers::searchSpansAggregates(Request& request, Response& response) {
  return parseRunAnswer(request, response, parseSearchSpanAggregatesRequest, [this](auto params) {
    return api_v1::SearchSpansAggregate(client, std::move(params));
  });
}

boost::asio::awaitable<void> Handlers::getApplicationPercentiles(Request& request,
                                                                 Response& response) {
  return parseRunAnswer(request, response, parseApplicationPercentileRequest, [this](auto params) {
    return api_v1::GetApplicationPercentiles(client, std::move(params));
  });
}

}  // namespace api_v1
