// The optional parameters that narrow spans by what they are: `error` and `spanKind`. Absent or
// empty, each leaves its route's query as it is without it.
#pragma once

#include <optional>
#include <string>

#include "platform/http/types.h"
#include "platform/result.h"

namespace api_v1 {

// `error`: "true" (error spans only) or "false" (the others); absent: nullopt. Any other text:
// "error param is not in correct format".
platform::Result<std::optional<bool>> parseErrorParam(const platform::http::Request& request);

// `spanKind`: internal, server, client, producer or consumer, kept as that name (the statement
// and body builders turn it into the stored `Kind` text); absent: empty. Any other text:
// "spanKind param is not in correct format".
platform::Result<std::string> parseSpanKindParam(const platform::http::Request& request);

}  // namespace api_v1
