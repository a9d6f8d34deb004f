// The query functions of the routes under /tempo: build, send through the shared Druid client,
// reshape. A failed exchange or an unreadable reply is logged with its detail and answered as
// Druid's failure (500), a time-out as such (504); an overload keeps its own kind (429).
#pragma once

#include <optional>
#include <string>

#include "druid/async.h"
#include "druid/client.h"
#include "druid/queries.h"
#include "platform/result.h"
#include "spans/span_rows.h"
#include "tempo/params.h"

namespace tempo {

using druid::Async;

// One native scan, its compactedList reply read into span records inside the exchange.
Async<spans::ScanRecords> RunScan(druid::Client& client, druid::QueryScan query);

// The rows of one SQL statement in the "array" format, the header row dropped.
Async<std::vector<std::vector<platform::json::Value>>> RunStatement(druid::Client& client,
                                                                    std::string statement);

// The spans of one trace: every stored form of its id, in the hinted window widened by the
// longest a trace may last on each side (over the whole time line without hints), at most
// spans::kMaxTraceSpans of them.
druid::QueryScan TraceByIdQuery(const std::string& datasource, const TraceParams& p);

struct TraceRead {
  std::vector<spans::SpanRecord> spans;  // empty: no such trace
  bool partial = false;                  // the read stopped at its cap
};

Async<TraceRead> GetTrace(druid::Client& client, TraceParams p);

}  // namespace tempo
