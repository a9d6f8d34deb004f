// Request parsers of the SQL-backed endpoints: pure functions from the request's query string
// to a parameter record, or the first error in each endpoint's order of checks.
#pragma once

#include "model/model.h"
#include "platform/http/types.h"
#include "platform/result.h"

namespace app {

platform::Result<model::GetServicesParams> parseGetServicesRequest(
    const platform::http::Request& r);
platform::Result<model::GetServiceOverviewParams> parseGetServiceOverviewRequest(
    const platform::http::Request& r);
// The external-call endpoints take exactly the overview's parameters and checks.
platform::Result<model::GetServiceOverviewParams> parseGetServiceExternalRequest(
    const platform::http::Request& r);
platform::Result<model::GetTopEndpointsParams> parseGetTopEndpointsRequest(
    const platform::http::Request& r);
platform::Result<model::GetUsageParams> parseGetUsageRequest(const platform::http::Request& r);
// `start` and `end` both or neither (neither: the last day), then `key`, then `limit`.
platform::Result<model::GetTagValuesParams> parseGetTagValuesRequest(
    const platform::http::Request& r);

}  // namespace app
