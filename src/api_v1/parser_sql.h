// Request parsers of the SQL-backed endpoints: pure functions from the request's query string
// to a parameter record, or the first error in each endpoint's order of checks.
#pragma once

#include "api_v1/params.h"
#include "platform/http/types.h"
#include "platform/result.h"

namespace api_v1 {

platform::Result<api_v1::GetServicesParams> parseGetServicesRequest(
    const platform::http::Request& request);
platform::Result<api_v1::GetServiceOverviewParams> parseGetServiceOverviewRequest(
    const platform::http::Request& request);
// The external-call endpoints take exactly the overview's parameters and checks.
platform::Result<api_v1::GetServiceOverviewParams> parseGetServiceExternalRequest(
    const platform::http::Request& request);
platform::Result<api_v1::GetTopEndpointsParams> parseGetTopEndpointsRequest(
    const platform::http::Request& request);
platform::Result<api_v1::GetUsageParams> parseGetUsageRequest(
    const platform::http::Request& request);
// `start` and `end` both or neither (neither: the last day), then `key`, then `limit`.
platform::Result<api_v1::GetTagValuesParams> parseGetTagValuesRequest(
    const platform::http::Request& request);

}  // namespace api_v1
