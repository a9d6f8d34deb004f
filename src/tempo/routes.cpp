// The route table of the /tempo family.
#include "tempo/handlers.h"

namespace tempo {

void RegisterRoutes(platform::http::Router& router, druid::Client& client) {
  auto add = [&](const char* path, Handler handler) {
    router.Handle("GET", path, [&client, handler](Request& request, Response& response) {
      return handler(client, request, response);
    });
  };
  add("/tempo/api/echo", &Echo);
  add("/tempo/api/status/buildinfo", &BuildInfo);
  add("/tempo/api/traces/{traceID}", &TraceV1);
  add("/tempo/api/v2/traces/{traceID}", &TraceV2);
  add("/tempo/api/search", &SearchTraces);
}

}  // namespace tempo
