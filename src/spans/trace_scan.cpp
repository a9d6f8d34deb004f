/*
 * Builds the scan queries for one trace or several. TraceScan and TracesScan differ in interval,
 * filter and row limit, and both hand these to spanScan, which fills in what they share.
 */
#include "spans/trace_scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "druid/filters.h"
#include "spans/columns.h"

namespace spans {

namespace {

// The two ends of Druid's time line, for a bound left open.
constexpr std::string_view kTimeLineStart = "-146136543-09-08T08:23:32.096Z";
constexpr std::string_view kTimeLineEnd = "146140482-04-24T15:36:27.903Z";
constexpr int64_t kScanBatchSize = 20480;
constexpr int64_t kMaxNanos = std::numeric_limits<int64_t>::max();

druid::QueryScan spanScan(const std::string& datasource, std::string interval,
                          druid::FilterPtr filter, int64_t limit) {
  druid::QueryScan q;
  q.DataSource = datasource;
  q.Intervals = {std::move(interval)};
  q.Filter = std::move(filter);
  q.Columns = SpanColumns();
  q.Limit = limit;
  q.BatchSize = kScanBatchSize;
  // Asks for no time order, as ReadScanRecords sorts each trace's spans itself. When the limit
  // cuts a reply, the rows left out are therefore not necessarily the latest.
  q.Order = "none";
  return q;
}

}  // namespace

const std::vector<std::string>& SpanColumns() {
  static const std::vector<std::string> columns = {
      kTime,     kTraceId,    kSpanId,     kServiceName,     kName,      kKind, kDurationNano,
      kTagsKeys, kTagsValues, kReferences, kExternalHttpUrl, kStatusCode};
  return columns;
}

platform::TimePoint Widened(platform::TimePoint t, int64_t by) {
  // Added in 128 bits, because a time near either end of the int64_t range would overflow, which
  // is undefined for signed integers. The clamp then makes the cast back lossless.
  __int128 moved = static_cast<__int128>(t.nanos) + by;
  moved = std::clamp<__int128>(moved, -kMaxNanos, kMaxNanos);
  return platform::TimePoint{static_cast<int64_t>(moved)};
}

druid::QueryScan TraceScan(const std::string& datasource, std::string_view traceId,
                           std::optional<platform::TimePoint> from,
                           std::optional<platform::TimePoint> to) {
  std::string interval =
      fmt::format("{}/{}", from ? platform::TimeBoundText(*from) : kTimeLineStart,
                  to ? platform::TimeBoundText(*to) : kTimeLineEnd);
  return spanScan(datasource, std::move(interval),
                  druid::FilterSelector(kTraceId, std::string(traceId)), kMaxTraceSpans);
}

int64_t TracesScanLimit(size_t count) {
  // Three traces allow 30,000 rows; from ten traces on the search cap of 100,000 holds, so many
  // traces share less than kMaxTraceSpans each.
  return std::min<int64_t>(kMaxSearchSpans, static_cast<int64_t>(count) * kMaxTraceSpans);
}

druid::QueryScan TracesScan(const std::string& datasource, const std::vector<std::string>& traceIds,
                            platform::TimePoint start, platform::TimePoint end) {
  std::vector<druid::FilterPtr> ids;
  ids.reserve(traceIds.size());
  for (const auto& id : traceIds) ids.push_back(druid::FilterSelector(kTraceId, id));
  return spanScan(datasource,
                  platform::IntervalText(Widened(start, -kMaxTraceDurationNanos),
                                         Widened(end, kMaxTraceDurationNanos)),
                  druid::FilterOr(std::move(ids)), TracesScanLimit(traceIds.size()));
}

}  // namespace spans
