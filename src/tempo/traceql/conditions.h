// TraceQL span conditions as Druid SQL conditions, through the span schema: column names from
// spans/columns.h, kinds from spans/kinds.h, `status = error` by spans/errors.h's definition and
// the tags the view derives from columns (span.http.status_code, …) as spans/view_tags.h shows
// them. Every text of the query reaches the statement only as a literal of druid::sqlString.
//
// The conditions keep TraceQL's two-valued logic on one span: a comparison on an attribute the
// span lacks is false (`span.x != "a"` keeps only spans that have x), and `!( … )` keeps exactly
// the spans the inner condition does not. Druid's SQL is three-valued (a comparison on a null is
// unknown, and NOT of unknown keeps nothing), so each condition is built with its complement
// spelt out, null checks included, and `!` takes the complement.
#pragma once

#include <string>
#include <string_view>

#include "tempo/traceql/ast.h"

namespace tempo::traceql {

// The condition on one span for a filter's condition (`TRUE` for `{ }`, a null condition).
std::string SpanSqlCondition(const ConditionPtr& condition);

// A comparison other than a regex match as SQL's operator (= <> > >= < <=).
std::string_view SqlCompareOp(CompareOp op);
// An integer, float or duration (in nanoseconds) literal as a SQL number.
std::string SqlNumber(const Value& v);

// A numeric field (duration, or an attribute that reads as a number) as a SQL expression,
// null on a span without such a value.
std::string FieldNumberSql(const Field& field);

// The regular expression as it is sent to Druid: fully anchored, the way TraceQL matches.
std::string AnchoredRegex(std::string_view pattern);

}  // namespace tempo::traceql
