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

}  // namespace app
