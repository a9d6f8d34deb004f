// Endpoints whose handlers have not landed yet answer 501. Whoever implements one deletes its
// function here and defines it in the endpoint's own file.
#include "app/http_handler.h"

namespace app {
namespace {

void notImplemented(Response& w) {
  platform::Error error{"not implemented yet"};
  handleError(w, &error, 501);
}

}  // namespace

boost::asio::awaitable<void> APIHandler::user(Request& r, Response& w) {
  notImplemented(w);
  co_return;
}

boost::asio::awaitable<void> APIHandler::getApplicationPercentiles(Request& r, Response& w) {
  notImplemented(w);
  co_return;
}

boost::asio::awaitable<void> APIHandler::getServices(Request& r, Response& w) {
  notImplemented(w);
  co_return;
}

boost::asio::awaitable<void> APIHandler::getServicesList(Request& r, Response& w) {
  notImplemented(w);
  co_return;
}

boost::asio::awaitable<void> APIHandler::getServiceOverview(Request& r, Response& w) {
  notImplemented(w);
  co_return;
}

boost::asio::awaitable<void> APIHandler::GetServiceExternalAvgDuration(Request& r, Response& w) {
  notImplemented(w);
  co_return;
}

boost::asio::awaitable<void> APIHandler::getServiceExternalErrors(Request& r, Response& w) {
  notImplemented(w);
  co_return;
}

boost::asio::awaitable<void> APIHandler::getServiceExternal(Request& r, Response& w) {
  notImplemented(w);
  co_return;
}

boost::asio::awaitable<void> APIHandler::getOperations(Request& r, Response& w) {
  notImplemented(w);
  co_return;
}

boost::asio::awaitable<void> APIHandler::getTopEndpoints(Request& r, Response& w) {
  notImplemented(w);
  co_return;
}

boost::asio::awaitable<void> APIHandler::searchSpans(Request& r, Response& w) {
  notImplemented(w);
  co_return;
}

boost::asio::awaitable<void> APIHandler::searchSpansAggregates(Request& r, Response& w) {
  notImplemented(w);
  co_return;
}

boost::asio::awaitable<void> APIHandler::searchTags(Request& r, Response& w) {
  notImplemented(w);
  co_return;
}

boost::asio::awaitable<void> APIHandler::searchTraces(Request& r, Response& w) {
  notImplemented(w);
  co_return;
}

boost::asio::awaitable<void> APIHandler::getUsage(Request& r, Response& w) {
  notImplemented(w);
  co_return;
}

}  // namespace app
