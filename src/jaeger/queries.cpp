#include "jaeger/queries.h"

#include <utility>

#include "druidQuery/druid_errors.h"
#include "jaeger/statements.h"
#include "platform/log/logger.h"

namespace jaeger {

namespace log = platform::log;

namespace {

std::unexpected<platform::Error> druidFailure(const platform::Error& error,
                                              const std::string& context) {
  // An overload refusal is not Druid's failure: the caller sees it as it is.
  if (error.status != 0 && error.status != kDruidFailureStatus) return std::unexpected(error);
  log::Error(log::Sanitize(context), {log::F("error", error.message)});
  return platform::Fail(druidQuery::kDruidQueryFailed, kDruidFailureStatus);
}

// Sends one statement in the "array" format and reshapes its reply inside the exchange, so that
// an unreadable reply counts as such in the exchange metrics.
template <class T, class Reshape>
Async<T> runStatement(druidQuery::SqlClient& client, std::string statement, Reshape reshape) {
  platform::Result<T> rows = platform::Fail("no reply");
  std::string context = statement;
  auto body = co_await client.Query(std::move(statement), "array",
                                    [&](const std::string& reply) -> platform::Result<void> {
                                      rows = reshape(reply);
                                      if (!rows) return std::unexpected(rows.error());
                                      return {};
                                    });
  if (!body) co_return druidFailure(body.error(), context);
  co_return rows;
}

Async<std::vector<Trace>> runScan(godruid::Client& client, godruid::QueryScan query,
                                  const std::vector<std::string>* order) {
  auto body = co_await client.Query(query);
  if (!body) co_return druidFailure(body.error(), "trace spans scan");
  auto traces = ReshapeTraces(*body, order);
  if (!traces) co_return druidFailure(traces.error(), "trace spans scan reply");
  co_return traces;
}

}  // namespace

Async<std::vector<std::string>> GetServices(druidQuery::SqlClient& client) {
  return runStatement<std::vector<std::string>>(client, ServicesStatement(client.Datasource),
                                                ReshapeNames);
}

Async<std::vector<std::string>> GetOperationNames(druidQuery::SqlClient& client,
                                                  std::string service) {
  return runStatement<std::vector<std::string>>(
      client, OperationNamesStatement(client.Datasource, service), ReshapeNames);
}

Async<std::vector<Operation>> GetOperations(druidQuery::SqlClient& client, OperationsParams p) {
  return runStatement<std::vector<Operation>>(client, OperationsStatement(client.Datasource, p),
                                              ReshapeOperations);
}

Async<std::optional<Trace>> GetTrace(godruid::Client& client, TraceParams p) {
  auto traces = co_await runScan(client, TraceQuery(client.Datasource, p), nullptr);
  if (!traces) co_return std::unexpected(traces.error());
  if (traces->empty()) co_return std::nullopt;
  co_return std::move(traces->front());
}

Async<std::vector<Trace>> FindTraces(druidQuery::SqlClient& sql, godruid::Client& native,
                                     TraceSearchParams p) {
  auto ids = co_await runStatement<std::vector<std::string>>(
      sql, TraceIdsStatement(sql.Datasource, p), ReshapeNames);
  if (!ids) co_return std::unexpected(ids.error());
  if (ids->empty()) co_return std::vector<Trace>{};
  co_return co_await runScan(native, TraceSpansQuery(native.Datasource, *ids, p), &*ids);
}

Async<std::vector<Dependency>> GetDependencies(druidQuery::SqlClient& client,
                                               DependenciesParams p) {
  return runStatement<std::vector<Dependency>>(client, DependenciesStatement(client.Datasource, p),
                                               ReshapeDependencies);
}

}  // namespace jaeger
