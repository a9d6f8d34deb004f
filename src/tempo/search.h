// GET /tempo/api/search: the parameters (a TraceQL `q`, or the older logfmt `tags` with
// `minDuration`/`maxDuration`), the statements of a search and its reply. A search is three
// bounded reads: the ids of the matching traces (one SQL statement, whatever the query's shape:
// see traceql/search_sql.h), the matching spans of those traces, and their whole spans for the
// root, the start and the duration of each.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "druid/async.h"
#include "druid/client.h"
#include "platform/http/types.h"
#include "platform/result.h"
#include "platform/time_text.h"
#include "spans/span_rows.h"
#include "tempo/params.h"
#include "tempo/traceql/ast.h"
#include "tempo/traceql/search_sql.h"

namespace tempo {

inline constexpr int64_t kDefaultSearchLimit = 20;
inline constexpr int64_t kMaxSearchLimit = 1'500;
inline constexpr int64_t kDefaultSpansPerSpanSet = 3;
inline constexpr int64_t kMaxSpansPerSpanSet = 100;

struct SearchParams {
  traceql::SpansetPtr spans;
  int64_t limit = kDefaultSearchLimit;
  int64_t spansPerSpanSet = kDefaultSpansPerSpanSet;
  platform::TimePoint start, end;
};

platform::Result<SearchParams> ParseSearchRequest(const platform::http::Request& request,
                                                  platform::TimePoint now);

// The matching spans of the traces `traceIds` in [start, end), oldest first, at most
// spans::kMaxSearchSpans: TraceId, SpanId, Name, start in milliseconds, DurationNano.
std::string MatchedSpansStatement(std::string_view datasource, const traceql::TraceCondition& c,
                                  const std::vector<std::string>& traceIds,
                                  platform::TimePoint start, platform::TimePoint end);

struct FoundSpan {
  std::string spanId;
  std::string name;
  std::string serviceName;
  int64_t startMillis = 0;
  int64_t durationNanos = 0;
};

struct FoundTrace {
  std::string traceId;  // as stored
  int64_t matched = 0;  // matching spans, before the cut to spansPerSpanSet
  std::vector<FoundSpan> spans;
  const spans::SpanRecord* root = nullptr;  // none when the read holds no root
  int64_t startNanos = 0, endNanos = 0;     // over the spans read (the matching ones at least)
};

// The reply: traces newest first; `spanSet` repeats `spanSets[0]`, as the data source reads it.
std::string SearchReplyJson(std::vector<FoundTrace> traces);

// The search, its reply body on success.
druid::Async<std::string> Search(druid::Client& client, SearchParams p);

}  // namespace tempo
