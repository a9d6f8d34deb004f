// Handlers of the routes under /jaeger: parse, run one query function, answer in the envelope
// of that API, whose statuses app::StatusOf gives (Family::Jaeger).
#include <chrono>
#include <string>

#include "app/http_handler.h"
#include "jaeger/params.h"
#include "jaeger/queries.h"

namespace app {

namespace {

// Uses the wall clock because request times count from the epoch, to which a steady clock has no
// fixed tie. The cast is needed since the system clock's own tick differs between platforms.
platform::TimePoint now() {
  return platform::TimePoint{std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count()};
}

// Takes the rows by value and moves them into the envelope, so a handler gives up its result here
// and must not read it afterwards.
template <class T>
void answer(Response& w, const Request& r, std::vector<T> data) {
  writeJSON(w, r, jaeger::Enveloped(std::move(data)));
}

}  // namespace

boost::asio::awaitable<void> APIHandler::jaegerServices(Request& r, Response& w) {
  auto result = co_await jaeger::GetServices(client);
  // When handleError returns true it has already filled the reply, so the handler must stop: going
  // on would dereference a result that holds no value. The same holds after each parse and query
  // below.
  if (handleError(w, result, Family::Jaeger)) co_return;
  answer(w, r, std::move(*result));
}

boost::asio::awaitable<void> APIHandler::jaegerServiceOperations(Request& r, Response& w) {
  // The path holds the name percent-encoded, so "my shop" arrives as my%20shop and would match no
  // stored service. A name that fails to decode is answered before the query is run.
  auto service = jaeger::DecodePathVar("service", r.pathVar("service"));
  if (handleError(w, service, Family::Jaeger)) co_return;
  auto result = co_await jaeger::GetOperationNames(client, std::move(*service));
  if (handleError(w, result, Family::Jaeger)) co_return;
  answer(w, r, std::move(*result));
}

boost::asio::awaitable<void> APIHandler::jaegerOperations(Request& r, Response& w) {
  auto params = jaeger::ParseOperationsRequest(r);
  if (handleError(w, params, Family::Jaeger)) co_return;
  auto result = co_await jaeger::GetOperations(client, std::move(*params));
  if (handleError(w, result, Family::Jaeger)) co_return;
  answer(w, r, std::move(*result));
}

boost::asio::awaitable<void> APIHandler::jaegerTrace(Request& r, Response& w) {
  auto params = jaeger::ParseTraceRequest(r);
  if (handleError(w, params, Family::Jaeger)) co_return;
  auto result = co_await jaeger::GetTrace(client, std::move(*params));
  if (handleError(w, result, Family::Jaeger)) co_return;
  // There are two layers here: the outer result says whether the query worked, the inner one
  // whether it found a trace. An empty inner value passed the check above as a success, so an
  // error is made for it; NotFound becomes 404 in this family.
  if (!*result) {
    platform::Error missing{"trace not found", platform::ErrorKind::NotFound};
    handleError(w, &missing, Family::Jaeger);
    co_return;
  }
  std::vector<jaeger::Trace> traces;
  // Moves the trace into the list; a braced initializer list would copy it, since its elements are
  // const.
  traces.push_back(std::move(**result));
  answer(w, r, std::move(traces));
}

boost::asio::awaitable<void> APIHandler::jaegerFindTraces(Request& r, Response& w) {
  // The clock is read before the query waits, so the parser gets the time of the request and not
  // that of the reply.
  auto params = jaeger::ParseTraceSearchRequest(r, now());
  if (handleError(w, params, Family::Jaeger)) co_return;
  auto result = co_await jaeger::FindTraces(client, std::move(*params));
  if (handleError(w, result, Family::Jaeger)) co_return;
  answer(w, r, std::move(*result));
}

boost::asio::awaitable<void> APIHandler::jaegerDependencies(Request& r, Response& w) {
  auto params = jaeger::ParseDependenciesRequest(r, now());
  if (handleError(w, params, Family::Jaeger)) co_return;
  auto result = co_await jaeger::GetDependencies(client, std::move(*params));
  if (handleError(w, result, Family::Jaeger)) co_return;
  answer(w, r, std::move(*result));
}

}  // namespace app
