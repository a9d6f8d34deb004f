// Handlers of the endpoints on native queries: parse, run one query function, answer, with the
// statuses of the /api/v1 family (app::StatusOf) and the error's own text.
#include <string>

#include "app/http_handler.h"
#include "app/parser_native.h"
#include "druidQuery/native_query_functions.h"

namespace app {

boost::asio::awaitable<void> APIHandler::searchTraces(Request& r, Response& w) {
  return parseRunAnswer(r, w, parseSearchTracesRequest, [this](auto params) {
    return druidQuery::SearchTraces(client, std::move(params));
  });
}

boost::asio::awaitable<void> APIHandler::searchSpans(Request& r, Response& w) {
  return parseRunAnswer(r, w, parseSpanSearchRequest, [this](auto params) {
    return druidQuery::SearchSpans(client, std::move(params));
  });
}

boost::asio::awaitable<void> APIHandler::searchSpansAggregates(Request& r, Response& w) {
  return parseRunAnswer(r, w, parseSearchSpanAggregatesRequest, [this](auto params) {
    return druidQuery::SearchSpansAggregate(client, std::move(params));
  });
}

boost::asio::awaitable<void> APIHandler::getApplicationPercentiles(Request& r, Response& w) {
  return parseRunAnswer(r, w, parseApplicationPercentileRequest, [this](auto params) {
    return druidQuery::GetApplicationPercentiles(client, std::move(params));
  });
}

}  // namespace app
