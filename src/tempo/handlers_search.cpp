// The search route under /tempo.

#include "replies/replies.h"
#include "tempo/handlers.h"
#include "tempo/search.h"

namespace tempo {

using replies::Family;
using replies::handleError;

// Each handleError call turns a failure into the response and ends the coroutine, so the
// dereferences below it rely on that early return. The result of Search is already the reply's
// text and is moved in as it is.
boost::asio::awaitable<void> SearchTraces(druid::Client& client, Request& request,
                                          Response& response) {
  auto params = ParseSearchRequest(request, platform::Now());
  if (handleError(response, params, Family::Tempo)) co_return;
  auto body = co_await Search(client, std::move(*params));
  if (handleError(response, body, Family::Tempo)) co_return;
  response.headers.set("Content-Type", "application/json");
  response.body = std::move(*body);
}

}  // namespace tempo
