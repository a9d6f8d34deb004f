#include "api_v1/native_query_functions.h"

#include <utility>

#include "druid/query_errors.h"
#include "platform/log/logger.h"

namespace api_v1 {

namespace {

// Runs `query` and decodes its reply, once, with `decode` inside the exchange (so that a reply
// that does not read counts as undecodable). On failure logs the client's error and hands it on
// unchanged, so that the caller sees the broker's status and body (the SQL routes' runStatement
// gives fixed texts instead). A failure the decoder has told already (`told` set) is not
// logged again.
template <class T, class Decode>
Async<T> runQuery(druid::Client& client, druid::Query& query, Decode decode,
                  const bool* told = nullptr) {
  platform::Result<T> decoded = platform::Fail("no reply");
  auto reply =
      co_await client.Native(query, [&](const std::string& body) -> platform::Result<void> {
        decoded = decode(body);
        if (!decoded) return std::unexpected(decoded.error());
        return {};
      });
  if (!reply) {
    // An overload refusal is not a failure the log must tell.
    if (druid::QueryFailed(reply.error()) && (told == nullptr || !*told)) {
      platform::log::Error("", {platform::log::F("error", reply.error().message)});
    }
    co_return std::unexpected(reply.error());
  }
  co_return decoded;
}

// The span-aggregates reply, read once into its buckets. Of a reply that does not read so, the
// caller sees the reader's own text when it is not even a list of Druid's timeseries buckets, and
// "Error in unmarshalling response from druid" when only a bucket's contents do not fit (that
// failure is told in the log with its detail, and `told` set); the second read happens on that
// failure alone.
platform::Result<SpanSearchAggregatesResponse> decodeAggregates(
    const std::string& body, const api_v1::SpanSearchAggregatesParams& params, bool& told) {
  auto items = ReshapeSpansAggregate(body, params);
  if (items) return items;
  if (auto generic = druid::DecodeTimeseriesReply(body); !generic) {
    return std::unexpected(generic.error());
  }
  platform::log::Error(platform::log::Sanitize(items.error().message));
  told = true;
  return platform::Fail(druid::kDruidReplyUndecodable, platform::ErrorKind::Upstream);
}

}  // namespace

Async<druid::ScanResults> SearchTraces(druid::Client& client, api_v1::SearchTracesParams params) {
  auto query = BuildSearchTracesQuery(client.Datasource, params);
  co_return co_await runQuery<druid::ScanResults>(client, query, druid::DecodeScanReply);
}

Async<druid::ScanResults> SearchSpans(druid::Client& client, api_v1::SpanSearchParams params) {
  auto query = BuildSearchSpansQuery(client.Datasource, params);
  if (!query) co_return std::unexpected(query.error());
  co_return co_await runQuery<druid::ScanResults>(client, *query, druid::DecodeScanReply);
}

Async<SpanSearchAggregatesResponse> SearchSpansAggregate(
    druid::Client& client, api_v1::SpanSearchAggregatesParams params) {
  auto query = BuildSearchSpansAggregateQuery(client.Datasource, params);
  if (!query) co_return std::unexpected(query.error());
  bool told = false;
  co_return co_await runQuery<SpanSearchAggregatesResponse>(
      client, *query, [&](const std::string& body) { return decodeAggregates(body, params, told); },
      &told);
}

Async<druid::TimeseriesResults> GetApplicationPercentiles(
    druid::Client& client, api_v1::ApplicationPercentileParams params) {
  auto query = BuildApplicationPercentilesQuery(client.Datasource, params);
  co_return co_await runQuery<druid::TimeseriesResults>(client, query,
                                                        druid::DecodeTimeseriesReply);
}

}  // namespace api_v1
