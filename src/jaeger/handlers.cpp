// Handlers of the routes under /jaeger: parse, run one query function, answer in the envelope
// of that API, whose statuses replies::StatusOf gives (Family::Jaeger).
#include "jaeger/handlers.h"

#include <string>

#include "jaeger/params.h"
#include "jaeger/queries.h"
#include "replies/replies.h"

namespace jaeger {

using replies::Family;
using replies::handleError;

namespace {

// Takes the rows by value so that a handler can move its result in. An empty vector is a success
// here, not an error.
template <class T>
void answer(Response& response, const Request& request, std::vector<T> data) {
  replies::writeJSON(response, request, Enveloped(std::move(data)));
}

}  // namespace

// The other handlers follow this shape: on a failed result handleError fills the response and
// returns true, and the handler must then leave at once, since `*result` holds no value.
boost::asio::awaitable<void> Handlers::services(Request& request, Response& response) {
  auto result = co_await GetServices(client);
  if (handleError(response, result, Family::Jaeger)) co_return;
  answer(response, request, std::move(*result));
}

// An encoded slash in the service name, as in `a%2Fb`, reaches the statement as `a/b`. A malformed
// escape ends the request before any exchange with Druid.
boost::asio::awaitable<void> Handlers::serviceOperations(Request& request, Response& response) {
  auto service = DecodePathVar("service", request.pathVar("service"));
  if (handleError(response, service, Family::Jaeger)) co_return;
  auto result = co_await GetOperationNames(client, std::move(*service));
  if (handleError(response, result, Family::Jaeger)) co_return;
  answer(response, request, std::move(*result));
}

boost::asio::awaitable<void> Handlers::operations(Request& request, Response& response) {
  auto params = ParseOperationsRequest(request);
  if (handleError(response, params, Family::Jaeger)) co_return;
  auto result = co_await GetOperations(client, std::move(*params));
  if (handleError(response, result, Family::Jaeger)) co_return;
  answer(response, request, std::move(*result));
}

boost::asio::awaitable<void> Handlers::trace(Request& request, Response& response) {
  auto params = ParseTraceRequest(request);
  if (handleError(response, params, Family::Jaeger)) co_return;
  auto result = co_await GetTrace(client, std::move(*params));
  if (handleError(response, result, Family::Jaeger)) co_return;
  // The result is an optional inside a Result: the check above covers a failed query, this one a
  // query that worked but found no trace.
  if (!*result) {
    platform::Error missing{"trace not found", platform::ErrorKind::NotFound};
    handleError(response, &missing, Family::Jaeger);
    co_return;
  }
  // One trace is answered as a list of one, the same shape as a search. `**result` unwraps first
  // the Result and then the optional, both checked above.
  std::vector<Trace> traces;
  traces.push_back(std::move(**result));
  answer(response, request, std::move(traces));
}

boost::asio::awaitable<void> Handlers::findTraces(Request& request, Response& response) {
  // A lookup by id must branch off before ParseTraceSearchRequest, which would refuse a request
  // without `service`.
  if (NamesTraceIds(request)) {
    auto ids = ParseTraceIdsRequest(request);
    if (handleError(response, ids, Family::Jaeger)) co_return;
    auto result = co_await GetTraces(client, std::move(*ids));
    if (handleError(response, result, Family::Jaeger)) co_return;
    answer(response, request, std::move(*result));
    co_return;
  }
  // The clock is read once and passed in, so a default end and the start counted back from it
  // agree.
  auto params = ParseTraceSearchRequest(request, platform::Now());
  if (handleError(response, params, Family::Jaeger)) co_return;
  auto result = co_await FindTraces(client, std::move(*params));
  if (handleError(response, result, Family::Jaeger)) co_return;
  answer(response, request, std::move(*result));
}

boost::asio::awaitable<void> Handlers::dependencies(Request& request, Response& response) {
  // Both statements that GetDependencies sends are built from these parameters, so the window is
  // worked out once for the pair.
  auto params = ParseDependenciesRequest(request, platform::Now());
  if (handleError(response, params, Family::Jaeger)) co_return;
  auto result = co_await GetDependencies(client, std::move(*params));
  if (handleError(response, result, Family::Jaeger)) co_return;
  answer(response, request, std::move(*result));
}

void RegisterRoutes(platform::http::Router& router, Handlers& handlers) {
  using Method = boost::asio::awaitable<void> (Handlers::*)(Request&, Response&);
  auto add = [&](const char* method, const char* path, Method handler) {
    // The route keeps a reference to `handlers`, which must therefore outlive the router's use of
    // it. `handler` is captured by copy because the parameter is gone once `add` returns.
    router.Handle(method, path, [&handlers, handler](Request& request, Response& response) {
      return (handlers.*handler)(request, response);
    });
  };
  // Path variables under /jaeger are percent-decoded by their handlers: viewers encode them.
  add("GET", "/jaeger/api/services", &Handlers::services);
  add("GET", "/jaeger/api/services/{service}/operations", &Handlers::serviceOperations);
  add("GET", "/jaeger/api/operations", &Handlers::operations);
  add("GET", "/jaeger/api/traces", &Handlers::findTraces);
  add("GET", "/jaeger/api/traces/{traceID}", &Handlers::trace);
  add("GET", "/jaeger/api/dependencies", &Handlers::dependencies);
}

}  // namespace jaeger
