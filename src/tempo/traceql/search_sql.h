// What a TraceQL search asks of a trace, in Druid SQL: which of its spans the query returns,
// and what the group of those spans must hold for the trace to match. Spanset `&&`/`||` and
// scalar filters (`| count() > 2`) are answered by Druid over each trace's group of spans, so
// that a search is one bounded statement for its trace ids whatever its shape.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/time_text.h"
#include "tempo/traceql/ast.h"

namespace tempo::traceql {

struct TraceCondition {
  std::string spans;   // the spans the query returns, a condition on one span
  std::string having;  // on a trace's group of those spans; empty when any one span suffices
};

TraceCondition TraceSqlCondition(const Spanset& spans);

// The ids of the traces that match in [start, end), those of the newest matching span first,
// at most `limit`; each row also carries `matched`, the count of its returned spans.
std::string TraceIdsStatement(std::string_view datasource, const TraceCondition& c,
                              platform::TimePoint start, platform::TimePoint end, int64_t limit);

}  // namespace tempo::traceql
