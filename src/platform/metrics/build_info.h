// `query_service_build_info{version, commit} 1`: which build answers, for dashboards that join
// it to the other series.
#pragma once

#include <prometheus/registry.h>

#include <string_view>

namespace platform::metrics {

// The version and commit the binary was built from ("unknown" outside a git checkout).
std::string_view BuildVersion();
std::string_view BuildCommit();

void AddBuildInfo(prometheus::Registry& registry);

}  // namespace platform::metrics
