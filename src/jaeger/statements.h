// The Druid statements and native scan bodies of the routes under /jaeger, built by pure
// functions so each is compared byte for byte without a broker. Request text reaches a
// statement only through druid::sqlString and a native body only as a JSON string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "druid/queries.h"
#include "jaeger/params.h"
#include "spans/trace_scan.h"

namespace jaeger {

// Caps that keep one reply within what a person can browse and the service can hold: no
// route asks Druid for more rows than these (the trace reads have theirs in spans/trace_scan.h).
inline constexpr int64_t kMaxServices = 10'000;
inline constexpr int64_t kMaxOperations = 10'000;
inline constexpr int64_t kMaxEdges = 10'000;

std::string ServicesStatement(std::string_view datasource);
// The operation names of one service (the legacy list of texts).
std::string OperationNamesStatement(std::string_view datasource, std::string_view service);
// Name and Kind pairs of one service, of the kind `p.kind` names when it is not empty.
std::string OperationsStatement(std::string_view datasource, const OperationsParams& p);
// The ids of the traces holding a span that matches `p`, newest first, at most `p.limit`.
std::string TraceIdsStatement(std::string_view datasource, const TraceSearchParams& p);
// Client spans of each service in the window, counted per callee: the `peer.service` tag,
// else the host of `ExternalHttpUrl`; spans naming neither are left out.
std::string DependenciesStatement(std::string_view datasource, const DependenciesParams& p);

// Every span of one trace, in its window or over the whole time line (spans::TraceScan).
druid::QueryScan TraceQuery(const std::string& datasource, const TraceParams& p);
// Every span of the traces `traceIds`, in the search window widened by
// spans::kMaxTraceDurationNanos (spans::TracesScan).
druid::QueryScan TraceSpansQuery(const std::string& datasource,
                                 const std::vector<std::string>& traceIds,
                                 const TraceSearchParams& p);

}  // namespace jaeger
