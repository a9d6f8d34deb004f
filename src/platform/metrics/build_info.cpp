#include "platform/metrics/build_info.h"

#include <prometheus/gauge.h>

#include <string>

// The build sets both for this file alone, so that a new commit recompiles one file.
#ifndef QS_BUILD_VERSION
#define QS_BUILD_VERSION "unknown"
#endif
#ifndef QS_BUILD_COMMIT
#define QS_BUILD_COMMIT "unknown"
#endif

namespace platform::metrics {

std::string_view BuildVersion() { return QS_BUILD_VERSION; }
std::string_view BuildCommit() { return QS_BUILD_COMMIT; }

void AddBuildInfo(prometheus::Registry& registry) {
  prometheus::BuildGauge()
      .Name("query_service_build_info")
      .Help("The build that serves: always 1, with its version and commit as labels")
      .Register(registry)
      .Add({{"version", std::string(BuildVersion())}, {"commit", std::string(BuildCommit())}})
      .Set(1);
}

}  // namespace platform::metrics
