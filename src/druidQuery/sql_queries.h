// The query functions of the SQL-backed endpoints: each builds its statement, sends it through
// the shared SqlClient and reshapes the reply. A failed exchange or an undecodable reply is
// logged here in detail; the caller only ever gets one of the two fixed texts below.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "druidQuery/druid_errors.h"
#include "druidQuery/sql_client.h"
#include "druidQuery/sql_items.h"
#include "model/model.h"
#include "platform/result.h"

namespace druidQuery {

template <class T>
using Rows = boost::asio::awaitable<platform::Result<std::vector<T>>>;

Rows<std::string> GetServicesList(SqlClient& client);
Rows<std::string> GetOperations(SqlClient& client, std::string service);
// An empty service name gives the tag keys of all services.
Rows<TagItem> GetTags(SqlClient& client, std::string service);

Rows<ServiceItem> GetServices(SqlClient& client, model::GetServicesParams params);
Rows<ServiceOverviewItem> GetServiceOverview(SqlClient& client,
                                             model::GetServiceOverviewParams params);
Rows<TopEnpointsItem> GetTopEndpoints(SqlClient& client, model::GetTopEndpointsParams params);

Rows<ServiceExternalItem> GetServiceExternal(SqlClient& client,
                                             model::GetServiceOverviewParams params);
Rows<ServiceExternalItem> GetServiceExternalAvgDuration(SqlClient& client,
                                                        model::GetServiceOverviewParams params);
Rows<ServiceExternalItem> GetServiceExternalErrors(SqlClient& client,
                                                   model::GetServiceOverviewParams params);

Rows<UsageItem> GetUsage(SqlClient& client, model::GetUsageParams params);

}  // namespace druidQuery
