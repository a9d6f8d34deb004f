// The port of a listener's address text ("0.0.0.0:8080", "[::]:8080").
#pragma once

#include <string_view>

#include "platform/result.h"

namespace utils {

// Fails (the caller's -1) when the text has no port or the port is not a decimal integer.
platform::Result<int> GetPort(std::string_view address);

}  // namespace utils
