// Handlers of the routes under /tempo that need no Druid query.
#include "tempo/handlers.h"

#include <string>

#include "platform/metrics/build_info.h"
#include "replies/replies.h"
#include "tempo/replies.h"

namespace tempo {

boost::asio::awaitable<void> Echo(druid::Client&, Request&, Response& response) {
  response.headers.set("Content-Type", "text/plain; charset=utf-8");
  response.body = "echo\n";
  co_return;
}

boost::asio::awaitable<void> BuildInfo(druid::Client&, Request& request, Response& response) {
  // The version is the API level this service answers at, not the service's own: a data source
  // reads it to decide which features to ask for. The service's build is the revision.
  BuildInfoReply info{.version = kVersion,
                      .revision = std::string(platform::metrics::BuildCommit()),
                      .branch = "HEAD",
                      .buildUser = "",
                      .buildDate = "",
                      .goVersion = ""};
  replies::writeJSON(response, request, info);
  co_return;
}

}  // namespace tempo
