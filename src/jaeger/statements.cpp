/*
 * Builds the SQL text for lists, searches and counts, and the native scans that read whole spans.
 * A trace search takes two steps: TraceIdsStatement finds the ids of matching traces, and
 * TraceSpansQuery reads the spans of the ids it is given, with the same search bounds. The
 * reshapers read SQL columns by position, so the order of each SELECT list they consume is part of
 * the contract.
 */
#include "jaeger/statements.h"

#include <fmt/format.h>

#include <algorithm>

#include "druid/sql_text.h"
#include "spans/columns.h"
#include "spans/kinds.h"
#include "spans/trace_ids.h"
#include "spans/view_tags.h"

namespace jaeger {

namespace {

using druid::sqlString;

// The window is half-open: a span exactly at `end` belongs to the next window, so adjoining
// windows never count it twice.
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
  // The leading AND lets the condition follow the service filter directly; with no kind asked for,
  // nothing is added.
  std::string kind = p.kind.empty() ? "" : " AND " + spans::KindSqlCondition(p.kind);
  return fmt::format(
      "SELECT Name, Kind FROM {} WHERE ServiceName = {}{} GROUP BY Name, Kind ORDER BY Name, Kind "
      "LIMIT {}",
      datasource, sqlString(p.service), kind, kMaxOperations);
}

std::string TraceIdsStatement(std::string_view datasource, const TraceSearchParams& p) {
  // The conditions all test one row, so a single span must meet them all. A trace where one span
  // has the operation and another has the tag does not match.
  std::string where =
      fmt::format("{} AND ServiceName = {}", timeWindow(p.start, p.end), sqlString(p.service));
  if (!p.operation.empty()) where += " AND Name = " + sqlString(p.operation);
  // Presence decides, not the value: a bound of 0 is still applied. Both bounds are inclusive.
  if (p.minDurationNanos) where += fmt::format(" AND DurationNano >= {}", *p.minDurationNanos);
  if (p.maxDurationNanos) where += fmt::format(" AND DurationNano <= {}", *p.maxDurationNanos);
  for (const auto& [key, value] : p.tags) where += " AND " + spans::TagSqlCondition(key, value);
  return fmt::format(
      "SELECT TraceId, MAX(__time) AS newest FROM {} WHERE {} GROUP BY TraceId ORDER BY newest "
      "DESC LIMIT {}",
      datasource, where, p.limit);
}

std::string DependenciesStatement(std::string_view datasource, const DependenciesParams& p) {
  // The tag wins when it is not null. Otherwise the pattern takes what follows the scheme, up to a
  // port or path: a host part of pay:8443 gives pay.
  const std::string callee = fmt::format(
      "COALESCE({}, REGEXP_EXTRACT(ExternalHttpUrl, "
      "'^[A-Za-z][A-Za-z0-9+.-]*://([^/?#:@]+)', 1))",
      spans::StoredTagValueSql("peer.service"));
  std::string service;
  if (!p.service.empty()) {
    // Keeps edges with the service at either end. The parentheses hold the OR together; without
    // them it would escape the time and Kind conditions.
    service = fmt::format(" AND (ServiceName = {0} OR {1} = {0})", sqlString(p.service), callee);
  }
  // The callee expression is repeated in WHERE and GROUP BY rather than named by its alias.
  // Ordering by count first means the cap cuts the rarest edges.
  return fmt::format(
      "SELECT ServiceName AS parent, {0} AS child, COUNT(*) AS callCount FROM {1} WHERE Kind = {2} "
      "AND {3} AND {0} IS NOT NULL{4} GROUP BY ServiceName, {0} ORDER BY callCount DESC LIMIT {5}",
      callee, datasource, sqlString(spans::StoredKind(spans::SpanKind::Client)),
      timeWindow(p.start, p.end), service, kMaxEdges);
}

std::string MessagingStatement(std::string_view datasource, const DependenciesParams& p) {
  const std::string destination =
      fmt::format("COALESCE({}, {})", spans::StoredTagValueSql("messaging.destination.name"),
                  spans::StoredTagValueSql("messaging.destination"));
  // Grouping includes Kind, so a service that both produces to and consumes from one destination
  // gives two rows.
  return fmt::format(
      "SELECT {0} AS destination, ServiceName AS service, Kind AS kind, COUNT(*) AS spans FROM {1} "
      "WHERE Kind IN ({2}, {3}) AND {4} AND {0} IS NOT NULL GROUP BY {0}, ServiceName, Kind ORDER "
      "BY spans DESC LIMIT {5}",
      destination, datasource, sqlString(spans::StoredKind(spans::SpanKind::Producer)),
      sqlString(spans::StoredKind(spans::SpanKind::Consumer)), timeWindow(p.start, p.end),
      kMaxEdges);
}

// One typed id may be stored in several forms. Each form is kept once, in order of first
// appearance: forms x, y and then y, z give x, y, z.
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

druid::QueryScan TraceQuery(const std::string& datasource, const TraceParams& p) {
  // The bounds say where the trace lies, not which of its spans to show: a span that began
  // before `start` (the trace's root) or after `end` still belongs to it.
  return spans::TraceLookupScan(datasource, StoredIdsToFind({p.traceId}), 1, p.start, p.end);
}

druid::QueryScan TraceIdsQuery(const std::string& datasource, const TraceIdsParams& p) {
  // The count passed is that of the ids asked for, not of their stored forms, which can be more.
  return spans::TraceLookupScan(datasource, StoredIdsToFind(p.traceIds), p.traceIds.size(), p.start,
                                p.end);
}

druid::QueryScan TraceSpansQuery(const std::string& datasource,
                                 const std::vector<std::string>& traceIds,
                                 const TraceSearchParams& p) {
  return spans::TracesScan(datasource, traceIds, p.start, p.end);
}

}  // namespace jaeger
