// Pure reshaping of the broker's SQL replies into the API's rows: decode, fill the computed
// members, drop the header row that every statement asks for. An error holds the decoding
// error's text; callers log it and answer with their own fixed text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api_v1/sql_items.h"
#include "platform/result.h"

namespace api_v1 {

// "array" replies of one-column statements: the first element of every row.
platform::Result<std::vector<std::string>> ReshapeFirstColumn(const std::string& body);

platform::Result<std::vector<TagItem>> ReshapeTags(const std::string& body);
platform::Result<std::vector<TagValueItem>> ReshapeTagValues(const std::string& body);
// Rates are per second over the whole range of `periodSeconds`.
platform::Result<std::vector<ServiceItem>> ReshapeServices(const std::string& body,
                                                           int64_t periodSeconds);
// Rates are per second over one bucket of `stepSeconds`. A data row whose time is text that is
// not RFC 3339 fails the reply (so do the external-call rows); a null time gives timestamp 0.
platform::Result<std::vector<ServiceOverviewItem>> ReshapeServiceOverview(const std::string& body,
                                                                          int64_t stepSeconds);
platform::Result<std::vector<TopEnpointsItem>> ReshapeTopEndpoints(const std::string& body);
platform::Result<std::vector<ServiceExternalItem>> ReshapeServiceExternal(const std::string& body,
                                                                          int64_t stepSeconds);
platform::Result<std::vector<UsageItem>> ReshapeUsage(const std::string& body);

// count / seconds with both operands as 32-bit floats and the quotient in 32-bit floating point.
// A zero divisor gives NaN or an infinity, which the JSON writer writes as null.
float RatePerSecond(int64_t count, int64_t seconds);

// The bucket start of a broker time text in nanoseconds since the epoch; 0 for a text that is
// not RFC 3339. The usage rows read their times this way.
int64_t BucketTimestamp(std::string_view time);

}  // namespace api_v1
