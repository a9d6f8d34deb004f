#include "tempo/queries.h"

#include <algorithm>
#include <utility>

#include "druid/filters.h"
#include "druid/query_errors.h"
#include "platform/json/json.h"
#include "spans/columns.h"
#include "spans/trace_scan.h"

namespace tempo {

Async<spans::ScanRecords> RunScan(druid::Client& client, druid::QueryScan query) {
  // Read inside the exchange, once, so that a reply that does not read counts as such.
  platform::Result<spans::ScanRecords> records = platform::Fail("no reply");
  bool replied = false;
  auto body =
      co_await client.Native(query, [&](const std::string& reply) -> platform::Result<void> {
        replied = true;
        records = spans::ReadScanRecords(reply);
        if (!records) return std::unexpected(records.error());
        return {};
      });
  if (replied && !records)
    co_return std::unexpected(druid::ViewerQueryFailure(records.error(), "trace spans scan reply"));
  if (!body) co_return std::unexpected(druid::ViewerQueryFailure(body.error(), "trace spans scan"));
  co_return records;
}

Async<std::vector<std::vector<platform::json::Value>>> RunStatement(druid::Client& client,
                                                                    std::string statement) {
  using Rows = std::vector<std::vector<platform::json::Value>>;
  platform::Result<Rows> rows = platform::Fail("no reply");
  std::string context = statement;
  auto body = co_await client.Sql(std::move(statement), "array",
                                  [&](const std::string& reply) -> platform::Result<void> {
                                    rows = platform::json::DecodeReply<Rows>(reply);
                                    if (!rows) return std::unexpected(rows.error());
                                    return {};
                                  });
  if (!body) co_return std::unexpected(druid::ViewerQueryFailure(body.error(), context));
  // Every statement asks for the header row, which is never data.
  if (!rows->empty()) rows->erase(rows->begin());
  co_return rows;
}

druid::QueryScan TraceByIdQuery(const std::string& datasource, const TraceParams& p) {
  // The hints say where the trace lies, not where each span does (spans::TraceLookupInterval).
  return spans::TraceLookupScan(datasource, p.storedIds, 1, p.start, p.end);
}

Async<TraceRead> GetTrace(druid::Client& client, TraceParams p) {
  auto records = co_await RunScan(client, TraceByIdQuery(client.Datasource, p));
  if (!records) co_return std::unexpected(records.error());
  TraceRead read;
  read.partial = records->rowsRead >= spans::kMaxTraceSpans;
  // The stored forms of one typed id are one trace to the caller.
  for (auto& trace : records->traces) {
    std::ranges::move(trace.spans, std::back_inserter(read.spans));
  }
  if (records->traces.size() > 1) {
    std::ranges::stable_sort(read.spans, [](const auto& a, const auto& b) {
      return std::tie(a.startMillis, a.spanId) < std::tie(b.startMillis, b.spanId);
    });
  }
  co_return read;
}

}  // namespace tempo
