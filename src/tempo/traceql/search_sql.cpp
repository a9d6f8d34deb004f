/*
 * Turns a spanset tree into two Druid SQL texts built side by side: a condition on one span and a
 * condition on a trace's group of spans. The tree is walked bottom up, and a pipeline's scalar
 * filter joins the group text on the way. The group text is dropped where one matching span is
 * enough. The statement for trace ids then puts the first text in WHERE and the second in HAVING.
 */
#include "tempo/traceql/search_sql.h"

#include <fmt/format.h>

#include "druid/sql_text.h"
#include "spans/columns.h"
#include "tempo/traceql/conditions.h"

namespace tempo::traceql {

namespace {

// `spans` is repeated in the FILTER because under && the group also holds the other side's spans,
// which must not be aggregated. Except for Count, f.field must be set.
std::string aggregate(const ScalarFilter& f, const std::string& spans) {
  std::string value;
  switch (f.aggregate) {
    case Aggregate::Count:
      value = "COUNT(*)";
      break;
    case Aggregate::Avg:
      value = fmt::format("AVG({})", FieldNumberSql(*f.field));
      break;
    case Aggregate::Min:
      value = fmt::format("MIN({})", FieldNumberSql(*f.field));
      break;
    case Aggregate::Max:
      value = fmt::format("MAX({})", FieldNumberSql(*f.field));
      break;
    case Aggregate::Sum:
      value = fmt::format("SUM({})", FieldNumberSql(*f.field));
      break;
  }
  return fmt::format("{} FILTER (WHERE {}) {} {}", value, spans, SqlCompareOp(f.op),
                     SqlNumber(f.value.value));
}

// `exists`: the trace-level condition, whether a span suffices or not.
struct Parts {
  std::string spans, exists;
  bool oneSpanSuffices;
};

Parts parts(const Spanset& s) {
  if (auto* f = std::get_if<SpansetFilter>(&s.node)) {
    std::string c = SpanSqlCondition(f->condition);
    return Parts{c, fmt::format("COUNT(*) FILTER (WHERE {}) > 0", c), true};
  }
  if (auto* op = std::get_if<SpansetOp>(&s.node)) {
    Parts l = parts(*op->left), r = parts(*op->right);
    // The spans of each side that held; a side that did not hold has none (the parser keeps
    // scalar filters away from ||, where a side could hold spans yet fail).
    std::string spans = fmt::format("({} OR {})", l.spans, r.spans);
    // When one span suffices on both sides, any span that passes the OR proves the trace.
    if (op->op == LogicOp::Or) {
      return Parts{spans, fmt::format("({} OR {})", l.exists, r.exists),
                   l.oneSpanSuffices && r.oneSpanSuffices};
    }
    // Different spans may satisfy the two sides, so the group has to show one of each.
    return Parts{spans, fmt::format("({} AND {})", l.exists, r.exists), false};
  }
  const auto& p = std::get<Pipeline>(s.node);
  Parts in = parts(*p.input);
  return Parts{in.spans, fmt::format("({} AND {})", in.exists, aggregate(p.stage, in.spans)),
               false};
}

}  // namespace

TraceCondition TraceSqlCondition(const Spanset& spans) {
  Parts p = parts(spans);
  // Each group exists only through a span that passed WHERE, so a count above 0 needs no HAVING.
  return TraceCondition{p.spans, p.oneSpanSuffices ? "" : p.exists};
}

std::string TraceIdsStatement(std::string_view datasource, const TraceCondition& c,
                              platform::TimePoint start, platform::TimePoint end, int64_t limit) {
  std::string having = c.having.empty() ? "" : " HAVING " + c.having;
  return fmt::format(
      "SELECT {0}, MAX({1}) AS newest, COUNT(*) AS matched FROM {2} WHERE {1} >= {3} AND {1} < {4} "
      "AND ({5}) GROUP BY {0}{6} ORDER BY newest DESC LIMIT {7}",
      spans::kTraceId, spans::kTime, datasource, druid::sqlString(platform::TimeBoundText(start)),
      druid::sqlString(platform::TimeBoundText(end)), c.spans, having, limit);
}

}  // namespace tempo::traceql
