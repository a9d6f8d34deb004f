// The query functions of the SQL-backed endpoints: each builds its statement, sends it through
// the shared Druid client and reshapes the reply. A failed exchange or an undecodable reply is
// logged here in detail; the caller only ever gets one of the two fixed texts below.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "api_v1/params.h"
#include "api_v1/sql_items.h"
#include "druid/async.h"
#include "druid/client.h"
#include "druid/query_errors.h"
#include "platform/result.h"

namespace api_v1 {

using druid::Async;

Async<std::vector<std::string>> GetServicesList(druid::Client& client);
// A non-empty `kind` (a span kind's name) keeps only the operations of spans of that kind.
Async<std::vector<std::string>> GetOperations(druid::Client& client, std::string service,
                                              std::string kind);
// An empty service name gives the tag keys of all services.
Async<std::vector<TagItem>> GetTags(druid::Client& client, std::string service);
Async<std::vector<TagValueItem>> GetTagValues(druid::Client& client,
                                              api_v1::GetTagValuesParams params);

// With `countErrors` (the CountErrors setting) numErrors and errorRate count the error spans;
// without, both are 0.
Async<std::vector<ServiceItem>> GetServices(druid::Client& client, api_v1::GetServicesParams params,
                                            bool countErrors);
Async<std::vector<ServiceOverviewItem>> GetServiceOverview(druid::Client& client,
                                                           api_v1::GetServiceOverviewParams params,
                                                           bool countErrors);
Async<std::vector<TopEnpointsItem>> GetTopEndpoints(druid::Client& client,
                                                    api_v1::GetTopEndpointsParams params);

Async<std::vector<ServiceExternalItem>> GetServiceExternal(druid::Client& client,
                                                           api_v1::GetServiceOverviewParams params);
Async<std::vector<ServiceExternalItem>> GetServiceExternalAvgDuration(
    druid::Client& client, api_v1::GetServiceOverviewParams params);
Async<std::vector<ServiceExternalItem>> GetServiceExternalErrors(
    druid::Client& client, api_v1::GetServiceOverviewParams params);

Async<std::vector<UsageItem>> GetUsage(druid::Client& client, api_v1::GetUsageParams params);

}  // namespace api_v1
