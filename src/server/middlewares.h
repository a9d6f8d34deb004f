// The two router middlewares, which run only for requests that matched a route.
#pragma once

#include <string>

#include "analytics/client.h"
#include "platform/http/types.h"

namespace server {

// Reports the call as a usage event named after the route template, before the endpoint runs.
platform::http::Handler analyticsMiddleware(analytics::Client& pc, const std::string& distinctId,
                                            platform::http::Handler next);

// Logs "<route template>\ttimeTaken: <duration>" once the endpoint has answered.
platform::http::Handler loggingMiddleware(platform::http::Handler next);

}  // namespace server
