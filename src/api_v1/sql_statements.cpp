#include "api_v1/sql_statements.h"

#include <fmt/format.h>

#include "druid/sql_text.h"
#include "spans/errors.h"
#include "spans/kinds.h"

namespace api_v1 {

namespace {

using druid::sqlString;
using spans::SpanKind;
using spans::StoredKind;

// `time` and `count` are reserved words of Druid's SQL parser, so those two aliases are always
// double-quoted; the other aliases and the column names are plain identifiers.
std::string timeFloor(std::string_view period) {
  return fmt::format("TIME_FLOOR(__time, {})", sqlString(period));
}

std::string timeRange(std::string_view start, std::string_view end) {
  return fmt::format("__time >= {} AND __time <= {}", sqlString(start), sqlString(end));
}

constexpr std::string_view kLastDay = "__time > CURRENT_TIMESTAMP - INTERVAL '1' DAY";

// A LIKE pattern that matches `text` literally: the escape character, '%' and '_' are each
// preceded by the escape character that the statement names in its ESCAPE clause.
constexpr char kLikeEscape = '\\';
std::string likeLiteral(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == kLikeEscape || c == '%' || c == '_') out.push_back(kLikeEscape);
    out.push_back(c);
  }
  return out;
}

constexpr std::string_view kPercentiles =
    "APPROX_QUANTILE_DS(QuantileDuration, 0.5) AS p50, "
    "APPROX_QUANTILE_DS(QuantileDuration, 0.9) AS p90, "
    "APPROX_QUANTILE_DS(QuantileDuration, 0.99) AS p99";

// The error spans among those that COUNT(SpanId) counts as calls, selected as `alias`.
std::string errorCount(std::string_view alias) {
  return fmt::format("COUNT(SpanId) FILTER (WHERE {}) {} numErrors", spans::ErrorSpanSqlCondition(),
                     alias);
}

// The frame that the three external-call statements share: one service's outgoing HTTP calls
// (client spans with a URL) in the range, grouped per bucket and URL.
std::string externalStatement(std::string_view datasource,
                              const api_v1::GetServiceOverviewParams& p, std::string_view columns,
                              std::string_view extraCondition) {
  const std::string bucket = timeFloor(p.Period);
  return fmt::format(
      "SELECT {} AS \"time\", {} FROM {} WHERE ServiceName = {} AND Kind = {} AND "
      "ExternalHttpUrl <> '' AND {}{} GROUP BY {}, ExternalHttpUrl",
      bucket, columns, datasource, sqlString(p.ServiceName),
      sqlString(StoredKind(SpanKind::Client)), timeRange(p.StartTime, p.EndTime), extraCondition,
      bucket);
}

}  // namespace

std::string ServicesListStatement(std::string_view datasource) {
  return fmt::format("SELECT DISTINCT(ServiceName) FROM {}", datasource);
}

std::string OperationsStatement(std::string_view datasource, std::string_view service,
                                std::string_view kind) {
  std::string statement = fmt::format("SELECT DISTINCT(Name) FROM {} WHERE ServiceName = {} AND {}",
                                      datasource, sqlString(service), kLastDay);
  if (!kind.empty()) statement += " AND " + spans::KindSqlCondition(kind);
  return statement;
}

std::string TagsStatement(std::string_view datasource, std::string_view service) {
  if (service.empty()) {
    return fmt::format(
        R"(SELECT TagsKeys as tagKeys,  Count(TagsKeys) as  "tagCount" FROM {}  WHERE "__time" > CURRENT_TIMESTAMP -  INTERVAL '1' DAY GROUP BY TagsKeys ORDER BY tagCount DESC LIMIT 100)",
        datasource);
  }
  return fmt::format(
      "SELECT TagsKeys AS tagKeys, Count(TagsKeys) AS tagCount FROM {} WHERE ServiceName = {} "
      "AND {} GROUP BY TagsKeys ORDER BY tagCount DESC LIMIT 100",
      datasource, sqlString(service), kLastDay);
}

std::string TagValuesStatement(std::string_view datasource, const api_v1::GetTagValuesParams& p) {
  // Each tag text of a span becomes a row of its own, so the LIKE keeps exactly the matching
  // texts (a filter on the multi-valued column itself would keep every text of a matching span:
  // Druid plans a HAVING on it as that same row filter). The value is the text after the key
  // and its colon, measured in Druid's own characters. The second order key makes ties come
  // out the same way every time.
  const std::string pattern = sqlString(likeLiteral(p.Key) + ":" + likeLiteral(p.Prefix) + "%") +
                              " ESCAPE " + sqlString(std::string_view(&kLikeEscape, 1));
  const std::string window = p.StartTime.empty() && p.EndTime.empty()
                                 ? std::string(kLastDay)
                                 : timeRange(p.StartTime, p.EndTime);
  const std::string service =
      p.ServiceName.empty() ? std::string() : " AND ServiceName = " + sqlString(p.ServiceName);
  return fmt::format(
      "SELECT SUBSTRING(\"tag\", CHAR_LENGTH({}) + 2) AS \"value\", COUNT(*) AS \"count\" "
      "FROM {} CROSS JOIN UNNEST(MV_TO_ARRAY(Tags)) AS tags(\"tag\") "
      "WHERE {}{} AND \"tag\" LIKE {} GROUP BY \"tag\" ORDER BY \"count\" DESC, \"value\" LIMIT {}",
      sqlString(p.Key), datasource, window, service, pattern, p.Limit);
}

std::string ServicesStatement(std::string_view datasource, const api_v1::GetServicesParams& p,
                              bool countErrors) {
  const std::string errors = countErrors ? errorCount("as") + ", " : "";
  return fmt::format(
      R"(SELECT APPROX_QUANTILE_DS("QuantileDuration", 0.99) as "p99", AVG("DurationNano") as "avgDuration", COUNT(SpanId) as numCalls, {}"ServiceName" as "serviceName" FROM {} WHERE "__time" >= {} and "__time" <= {} and "Kind"={} GROUP BY "ServiceName" ORDER BY "p99" DESC)",
      errors, datasource, sqlString(p.StartTime), sqlString(p.EndTime),
      sqlString(StoredKind(SpanKind::Server)));
}

std::string ServiceOverviewStatement(std::string_view datasource,
                                     const api_v1::GetServiceOverviewParams& p, bool countErrors) {
  const std::string bucket = timeFloor(p.Period);
  const std::string errors = countErrors ? ", " + errorCount("AS") : "";
  return fmt::format(
      "SELECT {} AS \"time\", {}, COUNT(SpanId) AS numCalls{} FROM \"{}\" WHERE {} AND "
      "Kind = {} AND ServiceName = {} GROUP BY {}",
      bucket, kPercentiles, errors, datasource, timeRange(p.StartTime, p.EndTime),
      sqlString(StoredKind(SpanKind::Server)), sqlString(p.ServiceName), bucket);
}

std::string TopEndpointsStatement(std::string_view datasource,
                                  const api_v1::GetTopEndpointsParams& p) {
  return fmt::format(
      "SELECT {}, COUNT(SpanId) AS numCalls, Name FROM \"{}\" WHERE {} AND Kind = {} AND "
      "ServiceName = {} GROUP BY Name",
      kPercentiles, datasource, timeRange(p.StartTime, p.EndTime),
      sqlString(StoredKind(SpanKind::Server)), sqlString(p.ServiceName));
}

std::string ServiceExternalStatement(std::string_view datasource,
                                     const api_v1::GetServiceOverviewParams& p) {
  return externalStatement(datasource, p,
                           "AVG(DurationNano) AS avgDuration, COUNT(SpanId) AS numCalls, "
                           "ExternalHttpUrl AS externalHttpUrl",
                           "");
}

std::string ServiceExternalAvgDurationStatement(std::string_view datasource,
                                                const api_v1::GetServiceOverviewParams& p) {
  return externalStatement(datasource, p, "AVG(DurationNano) AS avgDuration", "");
}

std::string ServiceExternalErrorsStatement(std::string_view datasource,
                                           const api_v1::GetServiceOverviewParams& p) {
  return externalStatement(datasource, p,
                           "COUNT(SpanId) AS numCalls, ExternalHttpUrl AS externalHttpUrl",
                           fmt::format(" AND StatusCode >= {}", spans::kErrorStatusFrom));
}

std::string UsageStatement(std::string_view datasource, const api_v1::GetUsageParams& p) {
  const std::string period = sqlString(p.Period);
  if (p.ServiceName.empty()) {
    return fmt::format(
        R"(SELECT TIME_FLOOR(__time,  {}) as "time", COUNT(SpanId) as "count" FROM "{}" WHERE "__time" >= {} and "__time" <= {} GROUP BY TIME_FLOOR(__time,  {}))",
        period, datasource, sqlString(p.StartTime), sqlString(p.EndTime), period);
  }
  const std::string bucket = timeFloor(p.Period);
  return fmt::format(
      "SELECT {} AS \"time\", COUNT(SpanId) AS \"count\" FROM \"{}\" WHERE {} AND ServiceName = {} "
      "GROUP BY {}",
      bucket, datasource, timeRange(p.StartTime, p.EndTime), sqlString(p.ServiceName), bucket);
}

}  // namespace api_v1
