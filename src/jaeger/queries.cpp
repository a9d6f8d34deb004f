/*
 * Runs the Druid queries behind the trace viewer's routes and turns their replies into names,
 * operations, traces and graph edges. SQL goes through runStatement and native scans through
 * runScan; both reshape the reply in a callback whose failure also fails the exchange. A lookup by
 * id scans directly, while a search first asks for matching ids and then scans for their spans. A
 * failed step is returned at once, and the steps after it are not run.
 */
#include "jaeger/queries.h"

#include <utility>

#include "druid/query_errors.h"
#include "jaeger/statements.h"

namespace jaeger {

namespace {

// Sends one statement in the "array" format and reshapes its reply inside the exchange, so that
// an unreadable reply counts as such in the exchange metrics.
template <class T, class Reshape>
Async<T> runStatement(druid::Client& client, std::string statement, Reshape reshape) {
  // Starts as a failure, so that a reply the callback has not seen cannot pass for an empty
  // answer.
  platform::Result<T> rows = platform::Fail("no reply");
  // Copied before the move below, because the failure report needs the statement after
  // `client.Sql` has taken it.
  std::string context = statement;
  auto body = co_await client.Sql(std::move(statement), "array",
                                  [&](const std::string& reply) -> platform::Result<void> {
                                    rows = reshape(reply);
                                    if (!rows) return std::unexpected(rows.error());
                                    return {};
                                  });
  if (!body) co_return std::unexpected(druid::ViewerQueryFailure(body.error(), context));
  co_return rows;
}

Async<std::vector<Trace>> runScan(druid::Client& client, druid::QueryScan query,
                                  const std::vector<std::string>* order) {
  // The reply is reshaped inside the exchange, once, so that one that does not read counts as
  // such; the log line then names the reply rather than the exchange.
  platform::Result<std::vector<Trace>> traces = platform::Fail("no reply");
  // `traces` is a failure both before a reply and after an unreadable one; this flag tells the two
  // apart.
  bool replied = false;
  auto body =
      co_await client.Native(query, [&](const std::string& reply) -> platform::Result<void> {
        replied = true;
        // `query` is read again when the reply arrives, so it must not be moved into the call to
        // Native.
        traces = ReshapeTraces(reply, order, query.Limit);
        if (!traces) return std::unexpected(traces.error());
        return {};
      });
  // Has to come before the test of `body`, which also fails when the callback does and would give
  // the less exact context.
  if (replied && !traces)
    co_return std::unexpected(druid::ViewerQueryFailure(traces.error(), "trace spans scan reply"));
  if (!body) co_return std::unexpected(druid::ViewerQueryFailure(body.error(), "trace spans scan"));
  co_return traces;
}

}  // namespace

// Not a coroutine itself: the statement is built during the call and then handed by value to
// runStatement.
Async<std::vector<std::string>> GetServices(druid::Client& client) {
  return runStatement<std::vector<std::string>>(client, ServicesStatement(client.Datasource),
                                                ReshapeNames);
}

Async<std::vector<std::string>> GetOperationNames(druid::Client& client, std::string service) {
  return runStatement<std::vector<std::string>>(
      client, OperationNamesStatement(client.Datasource, service), ReshapeNames);
}

Async<std::vector<Operation>> GetOperations(druid::Client& client, OperationsParams p) {
  return runStatement<std::vector<Operation>>(client, OperationsStatement(client.Datasource, p),
                                              ReshapeOperations);
}

Async<std::optional<Trace>> GetTrace(druid::Client& client, TraceParams p) {
  // runScan takes a pointer to this list, which stays valid because this coroutine's frame lives
  // until the scan has been awaited.
  const std::vector<std::string> order = StoredIdsToFind({p.traceId});
  auto traces = co_await runScan(client, TraceQuery(client.Datasource, p), &order);
  if (!traces) co_return std::unexpected(traces.error());
  // No trace is a success with an empty optional, which the handler answers as not found.
  if (traces->empty()) co_return std::nullopt;
  co_return std::move(traces->front());
}

Async<std::vector<Trace>> GetTraces(druid::Client& client, TraceIdsParams p) {
  const std::vector<std::string> order = StoredIdsToFind(p.traceIds);
  // The scan is awaited here instead of returning its task, since `order` would be destroyed
  // before the scan had used it.
  co_return co_await runScan(client, TraceIdsQuery(client.Datasource, p), &order);
}

Async<std::vector<Trace>> FindTraces(druid::Client& client, TraceSearchParams p) {
  auto ids = co_await runStatement<std::vector<std::string>>(
      client, TraceIdsStatement(client.Datasource, p), ReshapeNames);
  if (!ids) co_return std::unexpected(ids.error());
  // Without ids there is nothing to scan for, so the second exchange is skipped.
  if (ids->empty()) co_return std::vector<Trace>{};
  // The ids serve twice: they select the spans to scan, and they are the order passed on for
  // reshaping the traces.
  co_return co_await runScan(client, TraceSpansQuery(client.Datasource, *ids, p), &*ids);
}

Async<std::vector<Dependency>> GetDependencies(druid::Client& client, DependenciesParams p) {
  // `p` is needed again for the second statement and for the merge, so it is not moved away here.
  auto calls = co_await runStatement<std::vector<Dependency>>(
      client, DependenciesStatement(client.Datasource, p), ReshapeDependencies);
  if (!calls) co_return std::unexpected(calls.error());
  auto messaging = co_await runStatement<std::vector<MessagingCount>>(
      client, MessagingStatement(client.Datasource, p), ReshapeMessaging);
  if (!messaging) co_return std::unexpected(messaging.error());
  co_return MergedEdges(std::move(*calls), MessagingEdges(*messaging), p.service);
}

}  // namespace jaeger
