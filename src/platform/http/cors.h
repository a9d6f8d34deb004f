// Cross-origin access for the browser front end: any origin may call the API with the simple
// methods and the usual request headers. Preflight requests are answered here and never reach
// the router.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/types.h"

namespace platform::http {

// Wraps `next`: a preflight gets its answer from this layer, every other request is passed on
// with its CORS reply headers set.
Handler Cors(Handler next);

// The two header steps, on their own so the policy can be checked without a request flow.
bool IsPreflight(const Request& request);
void AddPreflightHeaders(const Request& request, Headers& reply);
void AddActualRequestHeaders(const Request& request, Headers& reply);

// Access-Control-Request-Headers as header names: split at commas and blanks, each name with
// its first letter and every letter after "-" or "_" upper-cased and the others lower-cased;
// characters other than letters, digits, "-" and "_" are dropped.
std::vector<std::string> ParseHeaderList(std::string_view list);

}  // namespace platform::http
