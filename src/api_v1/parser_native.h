// Request parsers of the endpoints on native queries: span search, span aggregates and
// application percentiles. Pure: a request in, a parameter record or the first error out.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api_v1/params.h"
#include "platform/http/types.h"
#include "platform/result.h"

namespace api_v1 {

// The dimensions of span aggregates, and the aggregation options each one allows (the model's
// table).
extern const std::vector<std::string>& allowedDimensions;
extern const std::map<std::string, std::vector<std::string>>& allowedAggregations;

// True when some element of `list` equals `item` exactly (no case folding). GCC 12 has no
// std::ranges::contains.
bool IsListed(std::string_view item, const std::vector<std::string>& list);

// The tag conditions of query parameter `name`: a JSON array of {Key, Value, Operator}
// objects. Absent, empty, [] and null all give no condition; more than 100 conditions is the error
// "Too many tag conditions".
platform::Result<std::vector<api_v1::TagQuery>> parseTags(std::string_view name,
                                                          const platform::http::Request& request);

platform::Result<api_v1::SpanSearchParams> parseSpanSearchRequest(
    const platform::http::Request& request);

platform::Result<api_v1::SpanSearchAggregatesParams> parseSearchSpanAggregatesRequest(
    const platform::http::Request& request);

platform::Result<api_v1::ApplicationPercentileParams> parseApplicationPercentileRequest(
    const platform::http::Request& request);

// The trace id of the path, and the window of `start` and `end`: both or neither (a lone bound
// fails with the other's time-parameter error), neither giving the whole time line.
platform::Result<api_v1::SearchTracesParams> parseSearchTracesRequest(
    const platform::http::Request& request);

}  // namespace api_v1
