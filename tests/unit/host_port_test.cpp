// GetPort over listener address texts, and the address splitting behind it.
#include "platform/host_port.h"

#include <gtest/gtest.h>

namespace {

// Runs a table of address texts through GetPort and checks the port or the exact error message,
// where splitting errors name the whole address and number errors quote only the port text.
TEST(GetPortTest, PortOfAddressText) {
  struct Case {
    const char* address;
    int port;  // -1: an error
    const char* error;
  };
  const Case cases[] = {
      {"0.0.0.0:8080", 8080, ""},
      {"[::]:8080", 8080, ""},
      {"[fe80::1%eth0]:443", 443, ""},
      {":0", 0, ""},
      {"0.0.0.0", -1, "address 0.0.0.0: missing port in address"},
      {"::1:80", -1, "address ::1:80: too many colons in address"},
      {"[::1]", -1, "address [::1]: missing port in address"},
      {"[::1:80", -1, "address [::1:80: missing ']' in address"},
      {"[::1]x:80", -1, "address [::1]x:80: missing port in address"},
      {"a]:80", -1, "address a]:80: unexpected ']' in address"},
      {"host:http", -1, "parsing \"http\": invalid syntax"},
      {"host:", -1, "parsing \"\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto port = platform::GetPort(c.address);
    // An error becomes -1, a value no successful row expects, so this one comparison also detects
    // an unexpected success or failure.
    EXPECT_EQ(port.value_or(-1), c.port);
    if (!port) {
      EXPECT_EQ(port.error().message, c.error);
    }
  }
}

}  // namespace
