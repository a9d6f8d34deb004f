#include "druidQuery/native_query_functions.h"

#include <utility>

#include "druidQuery/druid_errors.h"
#include "platform/log/logger.h"

namespace druidQuery {

namespace {

// Runs `query`; on failure logs the client's error and hands it on unchanged, so that the caller
// sees the broker's status and body (the SQL routes' runStatement gives fixed texts instead). On
// success the reply body of this very exchange is returned.
Async<std::string> runQuery(godruid::Client& client, godruid::Query& query) {
  auto reply = co_await client.Query(query);
  // An overload refusal is not a failure the log must tell.
  if (!reply && reply.error().status == 0) {
    platform::log::Error("", {platform::log::F("error", reply.error().message)});
  }
  co_return reply;
}

}  // namespace

Async<godruid::ScanResults> SearchTraces(godruid::Client& client,
                                         model::SearchTracesParams params) {
  auto query = BuildSearchTracesQuery(client.Datasource, params);
  auto reply = co_await runQuery(client, query);
  if (!reply) co_return std::unexpected(reply.error());
  co_return std::move(query.QueryResult);
}

Async<godruid::ScanResults> SearchSpans(godruid::Client& client, model::SpanSearchParams params) {
  auto query = BuildSearchSpansQuery(client.Datasource, params);
  if (!query) co_return std::unexpected(query.error());
  auto reply = co_await runQuery(client, *query);
  if (!reply) co_return std::unexpected(reply.error());
  co_return std::move(query->QueryResult);
}

Async<SpanSearchAggregatesResponse> SearchSpansAggregate(godruid::Client& client,
                                                         model::SpanSearchAggregatesParams params) {
  auto query = BuildSearchSpansAggregateQuery(client.Datasource, params);
  if (!query) co_return std::unexpected(query.error());
  auto reply = co_await runQuery(client, *query);
  if (!reply) co_return std::unexpected(reply.error());
  // Decoded a second time from this exchange's own body: the client's debug copy may already
  // belong to a concurrent request.
  auto items = ReshapeSpansAggregate(*reply, params);
  if (!items) {
    platform::log::Error(platform::log::Sanitize(items.error().message));
    co_return platform::Fail(kDruidReplyUndecodable);
  }
  co_return std::move(*items);
}

Async<godruid::TimeseriesResults> GetApplicationPercentiles(
    godruid::Client& client, model::ApplicationPercentileParams params) {
  auto query = BuildApplicationPercentilesQuery(client.Datasource, params);
  auto reply = co_await runQuery(client, query);
  if (!reply) co_return std::unexpected(reply.error());
  co_return std::move(query.QueryResult);
}

}  // namespace druidQuery
