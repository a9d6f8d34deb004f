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
  add("/tempo/api/search/tags", &TagNamesV1);
  add("/tempo/api/v2/search/tags", &TagNamesV2);
  // A tag name may hold "/": the variable takes the rest of the path before "/values".
  add("/tempo/api/search/tag/{tag...}/values", &TagValuesV1);
  add("/tempo/api/v2/search/tag/{tag...}/values", &TagValuesV2);
}

}  // namespace tempo
