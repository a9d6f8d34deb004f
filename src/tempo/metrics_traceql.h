// A parsed TraceQL metrics query as the metrics record the statement is built from: its span
// filter as one Druid SQL condition, its function, quantiles and `by` attributes through the span
// schema. What a single grouped statement cannot answer exactly (`&&` between spansets, which
// needs the whole trace, a scalar filter such as `| count() > 2`, a function of anything but the
// duration, `by(duration)`) is refused as unsupported, naming the construct and its place.
#pragma once

#include <string_view>

#include "platform/result.h"
#include "tempo/metrics_statement.h"
#include "tempo/traceql/ast.h"

namespace tempo {

// `text` is the query as written, for the line and column of a refusal.
platform::Result<MetricsQuery> MetricsQueryOf(const traceql::Query& query, std::string_view text);

}  // namespace tempo
