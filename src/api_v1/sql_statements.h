// The Druid SQL statements of the SQL-backed endpoints, built as text by pure functions so that
// each one can be compared byte for byte without a broker. Request text (a service name) only
// ever reaches a statement through druid::sqlString(); time bounds and periods are texts that the
// parsers formatted from numbers; the datasource name comes from configuration and is placed as
// it stands.
#pragma once

#include <string>
#include <string_view>

#include "api_v1/params.h"

namespace api_v1 {

// Service catalogue (result format "array" for the two lists, "object" for the tags).
std::string ServicesListStatement(std::string_view datasource);
// A non-empty `kind` (a span kind's name, such as `server`) keeps only the operations of spans
// of that kind.
std::string OperationsStatement(std::string_view datasource, std::string_view service,
                                std::string_view kind = {});
// An empty service name selects the tag keys of all services.
std::string TagsStatement(std::string_view datasource, std::string_view service);
// The most frequent values of one tag key, read from the `key:value` texts of `Tags`, one row
// per text (result format "object").
std::string TagValuesStatement(std::string_view datasource, const api_v1::GetTagValuesParams& p);

// Services table and one service's overview (result format "object"). With `countErrors` each
// also counts the error spans among the calls as numErrors; without, it selects no such column
// and numErrors stays 0.
std::string ServicesStatement(std::string_view datasource, const api_v1::GetServicesParams& p,
                              bool countErrors = false);
std::string ServiceOverviewStatement(std::string_view datasource,
                                     const api_v1::GetServiceOverviewParams& p,
                                     bool countErrors = false);

std::string TopEndpointsStatement(std::string_view datasource,
                                  const api_v1::GetTopEndpointsParams& p);

// Outgoing HTTP calls of one service (result format "object").
std::string ServiceExternalStatement(std::string_view datasource,
                                     const api_v1::GetServiceOverviewParams& p);
std::string ServiceExternalAvgDurationStatement(std::string_view datasource,
                                                const api_v1::GetServiceOverviewParams& p);
std::string ServiceExternalErrorsStatement(std::string_view datasource,
                                           const api_v1::GetServiceOverviewParams& p);

// Spans per bucket; an empty service name counts all services (result format "object").
std::string UsageStatement(std::string_view datasource, const api_v1::GetUsageParams& p);

}  // namespace api_v1
