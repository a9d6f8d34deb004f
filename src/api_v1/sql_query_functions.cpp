/*
 * Runs the SQL-backed queries: a statement is built from the parameters, sent through the Druid
 * client, and the reply turned into typed rows. The public functions differ only in statement,
 * result format, log context and reshape function; runStatement does the exchange and the error
 * handling for all of them. They are not coroutines themselves, so the statement is built at the
 * call while the sending waits until the result is awaited. The client is held by reference and
 * must live until then.
 */
#include "api_v1/sql_query_functions.h"

#include <fmt/format.h>

#include <utility>

#include "api_v1/sql_reshape.h"
#include "api_v1/sql_statements.h"
#include "platform/log/logger.h"

namespace api_v1 {

namespace log = platform::log;

namespace {

// Send → reshape, with the failure handling that every SQL endpoint shares: the detail goes to
// the log and the caller gets one of the two fixed texts. `context` is what
// the error line names first (the statement, or the parameter record); it holds request text,
// so it is sanitized before it reaches the log.
template <class T, class Reshape>
Async<std::vector<T>> runStatement(druid::Client& client, std::string statement,
                                   std::string resultFormat, std::string context, Reshape reshape) {
  // The reply is reshaped inside the exchange, so that one that does not read counts as such.
  platform::Result<std::vector<T>> rows = platform::Fail("no reply");
  // Tells a reply that could not be reshaped from an exchange that never delivered one; rows
  // starts out as a failure and so cannot tell them apart.
  bool replied = false;
  // The callback refers to locals of this coroutine, which stay alive because the call is awaited
  // right here.
  auto body = co_await client.Sql(std::move(statement), std::move(resultFormat),
                                  [&](const std::string& reply) -> platform::Result<void> {
                                    replied = true;
                                    rows = reshape(reply);
                                    if (!rows) return std::unexpected(rows.error());
                                    return {};
                                  });
  // Must come before the test of body: the callback hands the reshape error to the client as well,
  // and an unreadable reply would otherwise be reported as a failed query.
  if (replied && !rows) {
    log::Error(log::Sanitize(rows.error().message));
    co_return platform::Fail(druid::kDruidReplyUndecodable, platform::ErrorKind::Upstream);
  }
  if (!body) {
    // An overload refusal is the caller's to see as it is; nothing failed that the log must tell.
    if (!druid::QueryFailed(body.error())) co_return std::unexpected(body.error());
    log::Error(log::Sanitize(context), {log::F("error", body.error().message)});
    // The text is replaced by the fixed one, but the error kind is kept, so the caller can still
    // tell kinds of failure apart.
    co_return platform::Fail(druid::kDruidQueryFailed, body.error().kind);
  }
  co_return rows;
}

// The describe overloads produce the context that runStatement logs when an exchange fails. They
// have no part in the statement sent.
std::string describe(const api_v1::GetServicesParams& p) {
  return fmt::format("StartTime: {}, EndTime: {}, Period: {}", p.StartTime, p.EndTime, p.Period);
}

std::string describe(const api_v1::GetServiceOverviewParams& p) {
  return fmt::format("StartTime: {}, EndTime: {}, ServiceName: {}, Period: {}, StepSeconds: {}",
                     p.StartTime, p.EndTime, p.ServiceName, p.Period, p.StepSeconds);
}

std::string describe(const api_v1::GetTopEndpointsParams& p) {
  return fmt::format("StartTime: {}, EndTime: {}, ServiceName: {}", p.StartTime, p.EndTime,
                     p.ServiceName);
}

std::string describe(const api_v1::GetUsageParams& p) {
  return fmt::format("StartTime: {}, EndTime: {}, ServiceName: {}, Period: {}", p.StartTime,
                     p.EndTime, p.ServiceName, p.Period);
}

}  // namespace

// The statement is copied before it is moved away, as it also serves as the log context. The
// "array" format makes each row a JSON array, which ReshapeFirstColumn needs since it takes values
// by position; the "object" format used for records names the columns.
Async<std::vector<std::string>> GetServicesList(druid::Client& client) {
  std::string statement = ServicesListStatement(client.Datasource);
  std::string context = statement;
  return runStatement<std::string>(client, std::move(statement), "array", std::move(context),
                                   ReshapeFirstColumn);
}

Async<std::vector<std::string>> GetOperations(druid::Client& client, std::string service,
                                              std::string kind) {
  std::string statement = OperationsStatement(client.Datasource, service, kind);
  std::string context = statement;
  return runStatement<std::string>(client, std::move(statement), "array", std::move(context),
                                   ReshapeFirstColumn);
}

Async<std::vector<TagItem>> GetTags(druid::Client& client, std::string service) {
  std::string statement = TagsStatement(client.Datasource, service);
  std::string context = statement;
  return runStatement<TagItem>(client, std::move(statement), "object", std::move(context),
                               ReshapeTags);
}

// Like the other catalogue routes, a failure names the statement it sent.
Async<std::vector<TagValueItem>> GetTagValues(druid::Client& client,
                                              api_v1::GetTagValuesParams params) {
  std::string statement = TagValuesStatement(client.Datasource, params);
  std::string context = statement;
  return runStatement<TagValueItem>(client, std::move(statement), "object", std::move(context),
                                    ReshapeTagValues);
}

// Only the period is copied into the closure, because params is gone by the time the reply
// arrives. The rates are spread over the whole range: 120 calls with a period of 60 give a call
// rate of 2.
Async<std::vector<ServiceItem>> GetServices(druid::Client& client, api_v1::GetServicesParams params,
                                            bool countErrors) {
  return runStatement<ServiceItem>(
      client, ServicesStatement(client.Datasource, params, countErrors), "object", describe(params),
      [period = params.Period](const std::string& body) { return ReshapeServices(body, period); });
}

// Rates here are per bucket, so the step is the divisor and not the range: 300 calls in a 60
// second bucket give a call rate of 5.
Async<std::vector<ServiceOverviewItem>> GetServiceOverview(druid::Client& client,
                                                           api_v1::GetServiceOverviewParams params,
                                                           bool countErrors) {
  return runStatement<ServiceOverviewItem>(
      client, ServiceOverviewStatement(client.Datasource, params, countErrors), "object",
      describe(params), [step = params.StepSeconds](const std::string& body) {
        return ReshapeServiceOverview(body, step);
      });
}

// The rows carry no rate and no time, so the reshape function needs nothing from the parameters.
Async<std::vector<TopEnpointsItem>> GetTopEndpoints(druid::Client& client,
                                                    api_v1::GetTopEndpointsParams params) {
  return runStatement<TopEnpointsItem>(client, TopEndpointsStatement(client.Datasource, params),
                                       "object", describe(params), ReshapeTopEndpoints);
}

namespace {

// Shared by the three external-call queries, which differ only in their statement. Taking params
// by reference is enough, although the work runs later: the description is built and the step
// copied before this function returns.
Async<std::vector<ServiceExternalItem>> runExternal(
    druid::Client& client, std::string statement, const api_v1::GetServiceOverviewParams& params) {
  return runStatement<ServiceExternalItem>(client, std::move(statement), "object", describe(params),
                                           [step = params.StepSeconds](const std::string& body) {
                                             return ReshapeServiceExternal(body, step);
                                           });
}

}  // namespace

Async<std::vector<ServiceExternalItem>> GetServiceExternal(
    druid::Client& client, api_v1::GetServiceOverviewParams params) {
  return runExternal(client, ServiceExternalStatement(client.Datasource, params), params);
}

Async<std::vector<ServiceExternalItem>> GetServiceExternalAvgDuration(
    druid::Client& client, GetServiceOverviewParams params) {
  return runExternal(client, ServiceExternalAvgDurationStatement(client.Datasource, params),
                     params);
}

Async<std::vector<ServiceExternalItem>> GetServiceExternalErrors(
    druid::Client& client, api_v1::GetServiceOverviewParams params) {
  return runExternal(client, ServiceExternalErrorsStatement(client.Datasource, params), params);
}

// A usage row holds a count and no rate, so the reshape function gets neither step nor period; the
// parameters serve the statement and the log context alone.
Async<std::vector<UsageItem>> GetUsage(druid::Client& client, api_v1::GetUsageParams params) {
  return runStatement<UsageItem>(client, UsageStatement(client.Datasource, params), "object",
                                 describe(params), ReshapeUsage);
}

}  // namespace api_v1
