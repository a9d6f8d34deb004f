// Splitting "host:port" listen addresses (an IPv6 host in square brackets), with the error texts
// an operator expects from a listener: "address 8080: missing port in address".
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

struct HostPort {
  std::string host;  // without brackets; empty means every local address
  std::string port;
};

Result<HostPort> SplitHostPort(std::string_view address);

// The port of a listener's address text ("0.0.0.0:8080", "[::]:8080"). Fails (the caller's -1)
// when the text has no port or the port is not a decimal integer.
Result<int> GetPort(std::string_view address);

}  // namespace platform
