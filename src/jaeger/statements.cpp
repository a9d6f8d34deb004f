#include "jaeger/statements.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "druid/filters.h"
#include "druid/sql_text.h"
#include "spans/columns.h"
#include "spans/kinds.h"
#include "spans/trace_ids.h"
#include "spans/view_tags.h"

namespace jaeger {

namespace {

using druid::sqlString;

// The two ends of Druid's time line, for a bound left open.
constexpr std::string_view kTimeLineStart = "-146136543-09-08T08:23:32.096Z";
constexpr std::string_view kTimeLineEnd = "146140482-04-24T15:36:27.903Z";
constexpr int64_t kScanBatchSize = 20480;
constexpr int64_t kMaxNanos = std::numeric_limits<int64_t>::max();

std::string timeWindow(platform::TimePoint start, platform::TimePoint end) {
  return fmt::format("__time >= {} AND __time < {}", sqlString(platform::TimeBoundText(start)),
                     sqlString(platform::TimeBoundText(end)));
}

platform::TimePoint widened(platform::TimePoint t, int64_t by) {
  __int128 moved = static_cast<__int128>(t.nanos) + by;
  moved = std::clamp<__int128>(moved, -kMaxNanos, kMaxNanos);
  return platform::TimePoint{static_cast<int64_t>(moved)};
}

druid::QueryScan spanScan(const std::string& datasource, std::string interval,
                          druid::FilterPtr filter, int64_t limit) {
  druid::QueryScan q;
  q.DataSource = datasource;
  q.Intervals = {std::move(interval)};
  q.Filter = std::move(filter);
  q.Columns = SpanColumns();
  q.Limit = limit;
  q.BatchSize = kScanBatchSize;
  q.Order = "none";
  return q;
}

druid::FilterPtr traceIdFilter(const std::vector<std::string>& storedIds) {
  std::vector<druid::FilterPtr> ids;
  ids.reserve(storedIds.size());
  for (const auto& id : storedIds) ids.push_back(druid::FilterSelector(spans::kTraceId, id));
  return druid::FilterOr(std::move(ids));
}

}  // namespace

const std::vector<std::string>& SpanColumns() {
  static const std::vector<std::string> columns = {
      spans::kTime,       spans::kTraceId,    spans::kSpanId,          spans::kServiceName,
      spans::kName,       spans::kKind,       spans::kDurationNano,    spans::kTagsKeys,
      spans::kTagsValues, spans::kReferences, spans::kExternalHttpUrl, spans::kStatusCode};
  return columns;
}

std::string ServicesStatement(std::string_view datasource) {
  return fmt::format(
      "SELECT ServiceName FROM {} GROUP BY ServiceName ORDER BY ServiceName LIMIT {}", datasource,
      kMaxServices);
}

std::string OperationNamesStatement(std::string_view datasource, std::string_view service) {
  return fmt::format(
      "SELECT Name FROM {} WHERE ServiceName = {} GROUP BY Name ORDER BY Name LIMIT {}", datasource,
      sqlString(service), kMaxOperations);
}

std::string OperationsStatement(std::string_view datasource, const OperationsParams& p) {
  std::string kind = p.kind.empty() ? "" : " AND " + spans::KindSqlCondition(p.kind);
  return fmt::format(
      "SELECT Name, Kind FROM {} WHERE ServiceName = {}{} GROUP BY Name, Kind ORDER BY Name, Kind "
      "LIMIT {}",
      datasource, sqlString(p.service), kind, kMaxOperations);
}

std::string TraceIdsStatement(std::string_view datasource, const TraceSearchParams& p) {
  std::string where =
      fmt::format("{} AND ServiceName = {}", timeWindow(p.start, p.end), sqlString(p.service));
  if (!p.operation.empty()) where += " AND Name = " + sqlString(p.operation);
  if (p.minDurationNanos) where += fmt::format(" AND DurationNano >= {}", *p.minDurationNanos);
  if (p.maxDurationNanos) where += fmt::format(" AND DurationNano <= {}", *p.maxDurationNanos);
  for (const auto& [key, value] : p.tags) where += " AND " + spans::TagSqlCondition(key, value);
  return fmt::format(
      "SELECT TraceId, MAX(__time) AS newest FROM {} WHERE {} GROUP BY TraceId ORDER BY newest "
      "DESC LIMIT {}",
      datasource, where, p.limit);
}

std::string DependenciesStatement(std::string_view datasource, const DependenciesParams& p) {
  // TagsKeys and TagsValues keep their order, so the value at the key's offset is its value.
  // Without the key the offset is null, which MV_OFFSET would read as 0: hence the CASE.
  constexpr std::string_view kCallee =
      "COALESCE(CASE WHEN MV_OFFSET_OF(TagsKeys, 'peer.service') >= 0 THEN MV_OFFSET(TagsValues, "
      "MV_OFFSET_OF(TagsKeys, 'peer.service')) END, REGEXP_EXTRACT(ExternalHttpUrl, "
      "'^[A-Za-z][A-Za-z0-9+.-]*://([^/?#:@]+)', 1))";
  return fmt::format(
      "SELECT ServiceName AS parent, {0} AS child, COUNT(*) AS callCount FROM {1} WHERE Kind = {2} "
      "AND {3} AND {0} IS NOT NULL GROUP BY ServiceName, {0} ORDER BY callCount DESC LIMIT {4}",
      kCallee, datasource, sqlString(spans::StoredKind(spans::SpanKind::Client)),
      timeWindow(p.start, p.end), kMaxEdges);
}

std::vector<std::string> StoredIdsToFind(const std::vector<std::string>& typed) {
  std::vector<std::string> stored;
  for (const auto& id : typed) {
    auto forms = spans::StoredTraceIdForms(id);
    // The parsers refuse a text that is no id; should one come, it is looked for as it is,
    // never dropped: no id to look for would leave the scan without a filter.
    if (forms.empty()) forms.push_back(id);
    for (auto& form : forms) {
      if (std::ranges::find(stored, form) == stored.end()) stored.push_back(std::move(form));
    }
  }
  return stored;
}

std::string TraceLookupInterval(const std::optional<platform::TimePoint>& start,
                                const std::optional<platform::TimePoint>& end) {
  return fmt::format(
      "{}/{}",
      start ? platform::TimeBoundText(widened(*start, -kMaxTraceDurationNanos)) : kTimeLineStart,
      end ? platform::TimeBoundText(widened(*end, kMaxTraceDurationNanos)) : kTimeLineEnd);
}

druid::QueryScan TraceQuery(const std::string& datasource, const TraceParams& p) {
  std::string interval =
      fmt::format("{}/{}", p.start ? platform::TimeBoundText(*p.start) : kTimeLineStart,
                  p.end ? platform::TimeBoundText(*p.end) : kTimeLineEnd);
  return spanScan(datasource, std::move(interval), traceIdFilter(StoredIdsToFind({p.traceId})),
                  kMaxTraceSpans);
}

druid::QueryScan TraceIdsQuery(const std::string& datasource, const TraceIdsParams& p) {
  int64_t limit =
      std::min<int64_t>(kMaxSearchSpans, static_cast<int64_t>(p.traceIds.size()) * kMaxTraceSpans);
  return spanScan(datasource, TraceLookupInterval(p.start, p.end),
                  traceIdFilter(StoredIdsToFind(p.traceIds)), limit);
}

druid::QueryScan TraceSpansQuery(const std::string& datasource,
                                 const std::vector<std::string>& traceIds,
                                 const TraceSearchParams& p) {
  int64_t limit =
      std::min<int64_t>(kMaxSearchSpans, static_cast<int64_t>(traceIds.size()) * kMaxTraceSpans);
  return spanScan(datasource,
                  platform::IntervalText(widened(p.start, -kMaxTraceDurationNanos),
                                         widened(p.end, kMaxTraceDurationNanos)),
                  traceIdFilter(traceIds), limit);
}

}  // namespace jaeger
