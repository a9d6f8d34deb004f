// The query functions of the SQL-backed endpoints: each builds its statement, sends it through
// the shared Druid client and reshapes the reply. A failed exchange or an undecodable reply is
// logged here in detail; the caller only ever gets one of the two fixed texts below.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "druidQuery/async.h"
#include "druidQuery/druid_errors.h"
#include "druidQuery/sql_items.h"
#include "godruid/client.h"
#include "model/model.h"
#include "platform/result.h"

namespace druidQuery {

Async<std::vector<std::string>> GetServicesList(godruid::Client& client);
// A non-empty `kind` (a span kind's name) keeps only the operations of spans of that kind.
Async<std::vector<std::string>> GetOperations(godruid::Client& client, std::string service,
                                              std::string kind);
// An empty service name gives the tag keys of all services.
Async<std::vector<TagItem>> GetTags(godruid::Client& client, std::string service);
Async<std::vector<TagValueItem>> GetTagValues(godruid::Client& client,
                                              model::GetTagValuesParams params);

// With `countErrors` (the CountErrors setting) numErrors and errorRate count the error spans;
// without, both are 0.
Async<std::vector<ServiceItem>> GetServices(godruid::Client& client,
                                            model::GetServicesParams params, bool countErrors);
Async<std::vector<ServiceOverviewItem>> GetServiceOverview(godruid::Client& client,
                                                           model::GetServiceOverviewParams params,
                                                           bool countErrors);
Async<std::vector<TopEnpointsItem>> GetTopEndpoints(godruid::Client& client,
                                                    model::GetTopEndpointsParams params);

Async<std::vector<ServiceExternalItem>> GetServiceExternal(godruid::Client& client,
                                                           model::GetServiceOverviewParams params);
Async<std::vector<ServiceExternalItem>> GetServiceExternalAvgDuration(
    godruid::Client& client, model::GetServiceOverviewParams params);
Async<std::vector<ServiceExternalItem>> GetServiceExternalErrors(
    godruid::Client& client, model::GetServiceOverviewParams params);

Async<std::vector<UsageItem>> GetUsage(godruid::Client& client, model::GetUsageParams params);

}  // namespace druidQuery
