// The TraceQL metrics routes: the window and the query are read and checked, one statement goes
// to Druid, its rows become the series. Failures are plain text with the family's statuses.
#include <string>

#include "druid/query_errors.h"
#include "replies/replies.h"
#include "tempo/handlers.h"
#include "tempo/metrics_reply.h"
#include "tempo/metrics_request.h"
#include "tempo/metrics_traceql.h"
#include "tempo/traceql/parser.h"

namespace tempo {

namespace {

using replies::Family;
using replies::handleError;

boost::asio::awaitable<void> metrics(druid::Client& client, Request& request, Response& response,
                                     bool instant) {
  const std::string& text = MetricsQueryText(request);
  auto parsed = traceql::Parse(text, /*allowMetrics=*/true);
  if (!parsed) {
    platform::Error error = parsed.error().ToError();
    handleError(response, &error, Family::Tempo);
    co_return;
  }
  auto query = MetricsQueryOf(*parsed, text);
  if (handleError(response, query, Family::Tempo)) co_return;
  auto window = ParseMetricsWindow(request, platform::Now(), instant);
  if (handleError(response, window, Family::Tempo)) co_return;

  std::string statement = MetricsStatement(client.Datasource, *query, *window, instant);
  const std::string context = statement;
  // The reply is reshaped inside the exchange so that one that does not read counts as such; a
  // bound it passes (too many series) is the caller's 400, not Druid's failure.
  platform::Result<std::vector<MetricsSeries>> series = platform::Fail("no reply");
  bool replied = false;
  auto body = co_await client.Sql(
      std::move(statement), "array", [&](const std::string& reply) -> platform::Result<void> {
        replied = true;
        series = ReshapeMetrics(reply, *query, *window, instant);
        if (!series && series.error().kind != platform::ErrorKind::BadParameter) {
          return std::unexpected(series.error());
        }
        return {};
      });
  if (!body) {
    platform::Error error = druid::ViewerQueryFailure(body.error(), context);
    handleError(response, &error, Family::Tempo);
    co_return;
  }
  if (!replied) series = platform::Fail(druid::kDruidQueryFailed, platform::ErrorKind::Upstream);
  if (handleError(response, series, Family::Tempo)) co_return;
  if (instant) {
    replies::writeJSON(response, request, InstantReply(std::move(*series)));
  } else {
    replies::writeJSON(response, request, RangeReply(std::move(*series)));
  }
}

}  // namespace

boost::asio::awaitable<void> MetricsQueryRange(druid::Client& client, Request& request,
                                               Response& response) {
  return metrics(client, request, response, false);
}

boost::asio::awaitable<void> MetricsQueryInstant(druid::Client& client, Request& request,
                                                 Response& response) {
  return metrics(client, request, response, true);
}

}  // namespace tempo
