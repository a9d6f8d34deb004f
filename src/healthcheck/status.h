// Health status that the serve task reports to main; the service sends only 0, when serving ends.
#pragma once

#include <cstdint>

namespace healthcheck {

using Status = int64_t;

}  // namespace healthcheck
