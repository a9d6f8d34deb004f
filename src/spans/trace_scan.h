// The native scans that read whole traces: the columns a span is read from, the caps on how
// many spans one read may hold, and the scan bodies for one trace by id and for several ids
// around a window. Every API family that shows traces reads them through these, so that the
// caps and the widening of a window mean the same in each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "druid/queries.h"
#include "platform/time_text.h"

namespace spans {

// Caps that keep one reply within what a person can browse and the service can hold.
inline constexpr int64_t kMaxTraceSpans = 10'000;    // spans of one trace
inline constexpr int64_t kMaxSearchSpans = 100'000;  // spans of all traces of one search

// The longest a trace may last: a read around a window widens it by this much on both sides,
// so that a trace that began before the window or ends after it still comes whole.
inline constexpr int64_t kMaxTraceDurationNanos = 24LL * 3600 * 1000 * 1000 * 1000;

// The columns a span is read from, in this order.
const std::vector<std::string>& SpanColumns();

// `t` moved by `by` nanoseconds, held within the nanosecond range.
platform::TimePoint Widened(platform::TimePoint t, int64_t by);

// Every span of the trace `traceId` in [from, to); an absent bound is that end of Druid's time
// line. At most kMaxTraceSpans rows.
druid::QueryScan TraceScan(const std::string& datasource, std::string_view traceId,
                           std::optional<platform::TimePoint> from,
                           std::optional<platform::TimePoint> to);

// The most rows TracesScan asks for `count` traces.
int64_t TracesScanLimit(size_t count);

// Every span of the traces `traceIds` in [start, end) widened by kMaxTraceDurationNanos on both
// sides, at most TracesScanLimit(traceIds.size()) rows.
druid::QueryScan TracesScan(const std::string& datasource, const std::vector<std::string>& traceIds,
                            platform::TimePoint start, platform::TimePoint end);

}  // namespace spans
