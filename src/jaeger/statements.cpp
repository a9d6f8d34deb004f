#include "jaeger/statements.h"

#include <fmt/format.h>

#include "druid/sql_text.h"
#include "spans/columns.h"
#include "spans/kinds.h"
#include "spans/view_tags.h"

namespace jaeger {

namespace {

using druid::sqlString;

std::string timeWindow(platform::TimePoint start, platform::TimePoint end) {
  return fmt::format("__time >= {} AND __time < {}", sqlString(platform::TimeBoundText(start)),
                     sqlString(platform::TimeBoundText(end)));
}

}  // namespace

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

druid::QueryScan TraceQuery(const std::string& datasource, const TraceParams& p) {
  return spans::TraceScan(datasource, p.traceId, p.start, p.end);
}

druid::QueryScan TraceSpansQuery(const std::string& datasource,
                                 const std::vector<std::string>& traceIds,
                                 const TraceSearchParams& p) {
  return spans::TracesScan(datasource, traceIds, p.start, p.end);
}

}  // namespace jaeger
