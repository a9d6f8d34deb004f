/*
 * Connects URLs to the APIHandler methods and turns errors into replies. RegisterRoutes fills a
 * router with closures that share one APIHandler, so requests in progress at the same time work on
 * the same object. Handlers pass failures to handleError, which takes the status from StatusOf and
 * writes the whole reply. The family lets one kind of error have a different status under /jaeger
 * than under /api/v1.
 */
#include "app/http_handler.h"

#include "platform/log/logger.h"

namespace app {

APIHandler NewAPIHandler(godruid::Client& client, analytics::Client& pc, std::string distinctId,
                         platform::http::Client& transport, SignupNotice signupNotice,
                         bool countErrors) {
  // Designated initializers must follow the order in which APIHandler declares its members, so
  // reordering them there means reordering them here.
  return APIHandler{.client = client,
                    .pc = pc,
                    .distinctId = std::move(distinctId),
                    .transport = transport,
                    .signupNotice = std::move(signupNotice),
                    .countErrors = countErrors};
}

platform::http::Router NewRouter() { return platform::http::Router(); }

// The router keeps a reference to the APIHandler, not a copy, so that object must outlive the
// router and every request it serves.
void RegisterRoutes(platform::http::Router& router, APIHandler& h) {
  using Method = boost::asio::awaitable<void> (APIHandler::*)(Request&, Response&);
  auto add = [&](const char* method, const char* path, Method handler) {
    // The method pointer is captured by value because add's parameters are gone once it returns.
    // The closure is no coroutine itself; it returns the method's awaitable, which runs on the
    // APIHandler and does not depend on the closure's captures.
    router.Handle(method, path,
                  [&h, handler](Request& r, Response& w) { return (h.*handler)(r, w); });
  };
  add("POST", "/api/v1/user", &APIHandler::user);
  add("GET", "/api/v1/get_percentiles", &APIHandler::getApplicationPercentiles);
  add("GET", "/api/v1/services", &APIHandler::getServices);
  add("GET", "/api/v1/services/list", &APIHandler::getServicesList);
  add("GET", "/api/v1/service/overview", &APIHandler::getServiceOverview);
  add("GET", "/api/v1/service/externalAvgDuration", &APIHandler::GetServiceExternalAvgDuration);
  add("GET", "/api/v1/service/externalErrors", &APIHandler::getServiceExternalErrors);
  add("GET", "/api/v1/service/external", &APIHandler::getServiceExternal);
  // The name in braces is the key that getOperations gives to pathVar, so the two must change
  // together.
  add("GET", "/api/v1/service/{service}/operations", &APIHandler::getOperations);
  add("GET", "/api/v1/service/top_endpoints", &APIHandler::getTopEndpoints);
  add("GET", "/api/v1/spans", &APIHandler::searchSpans);
  add("GET", "/api/v1/spans/aggregates", &APIHandler::searchSpansAggregates);
  add("GET", "/api/v1/tags", &APIHandler::searchTags);
  add("GET", "/api/v1/tags/values", &APIHandler::searchTagValues);
  add("GET", "/api/v1/traces/{traceId}", &APIHandler::searchTraces);
  add("GET", "/api/v1/usage", &APIHandler::getUsage);
  // Path variables under /jaeger are percent-decoded by their handlers: viewers encode them.
  add("GET", "/jaeger/api/services", &APIHandler::jaegerServices);
  add("GET", "/jaeger/api/services/{service}/operations", &APIHandler::jaegerServiceOperations);
  add("GET", "/jaeger/api/operations", &APIHandler::jaegerOperations);
  add("GET", "/jaeger/api/traces", &APIHandler::jaegerFindTraces);
  add("GET", "/jaeger/api/traces/{traceID}", &APIHandler::jaegerTrace);
  add("GET", "/jaeger/api/dependencies", &APIHandler::jaegerDependencies);
}

// The family matters only for NotFound and for the failures of the upstream: UpstreamTimeout is
// 500 under Jaeger and 400 otherwise, while Overload is 503 in both.
int StatusOf(Family family, platform::ErrorKind kind) {
  using platform::ErrorKind;
  switch (kind) {
    case ErrorKind::Overload:
      return 503;
    case ErrorKind::CallerGone:
      // As proxies log a caller that closed first; nobody reads the reply.
      return 499;
    case ErrorKind::BadParameter:
      return 400;
    case ErrorKind::NotFound:
      return family == Family::Jaeger ? 404 : 400;
    case ErrorKind::Upstream:
    case ErrorKind::UpstreamTimeout:
    case ErrorKind::ReplyTooLarge:
      return family == Family::Jaeger ? 500 : 400;
  }
  // Reached only by a kind that no case lists; it gets the same statuses as an upstream failure.
  return family == Family::Jaeger ? 500 : 400;
}

// A null error means success: the response stays untouched and the caller goes on. After true the
// reply is complete and the caller must return without writing to it.
bool handleError(Response& w, const platform::Error* error, Family family) {
  if (!error) return false;
  const int status = StatusOf(family, error->kind);
  // An overload: the caller may try again in a second.
  if (error->kind == platform::ErrorKind::Overload) w.headers.set("Retry-After", "1");
  // StatusOf gives 500 only for the Jaeger family, so the same upstream failure under /api/v1 is
  // answered with 400 and leaves no log entry here.
  if (status == 500) {
    platform::log::Error("HTTP handler, Internal Server Error",
                         {platform::log::F("error", error->message)});
  }
  structuredResponse envelope;
  // The body repeats the status beside the message. The message goes out word for word, so whoever
  // creates the error also chooses the text the caller reads.
  envelope.Errors.push_back(structuredError{status, error->message});
  w.status = status;
  w.headers.set("Content-Type", "text/plain; charset=utf-8");
  // Tells browsers to keep to the declared plain text instead of guessing a type from the body.
  w.headers.set("X-Content-Type-Options", "nosniff");
  w.body = platform::json::Encode(envelope) + "\n";
  return true;
}

}  // namespace app
