#include "platform/host_port.h"

namespace platform {
namespace {

std::unexpected<Error> AddressError(std::string_view address, std::string_view why) {
  return Fail("address " + std::string(address) + ": " + std::string(why));
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view address) {
  constexpr auto npos = std::string_view::npos;
  size_t colon = address.rfind(':');
  if (colon == npos) return AddressError(address, "missing port in address");
  std::string_view host;
  size_t bracketsFrom = 0, closeFrom = 0;  // where a stray "[" or "]" would begin to count
  if (address.front() == '[') {
    size_t close = address.find(']');
    if (close == npos) return AddressError(address, "missing ']' in address");
    if (close + 1 == address.size()) return AddressError(address, "missing port in address");
    if (close + 1 != colon) {
      return AddressError(address, address[close + 1] == ':' ? "too many colons in address"
                                                             : "missing port in address");
    }
    host = address.substr(1, close - 1);
    bracketsFrom = 1;
    closeFrom = close + 1;
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != npos) return AddressError(address, "too many colons in address");
  }
  if (address.find('[', bracketsFrom) != npos) {
    return AddressError(address, "unexpected '[' in address");
  }
  if (address.find(']', closeFrom) != npos) {
    return AddressError(address, "unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

}  // namespace platform
