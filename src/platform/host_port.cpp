/*
 * Splits an address at its last colon, then reads the port as a number. SplitHostPort leaves the
 * port as unchecked text, so "host:" splits with an empty port, which GetPort then refuses.
 */
#include "platform/host_port.h"

#include <charconv>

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
  // The colon found above means the address is not empty, which front() requires.
  if (address.front() == '[') {
    size_t close = address.find(']');
    if (close == npos) return AddressError(address, "missing ']' in address");
    if (close + 1 == address.size()) return AddressError(address, "missing port in address");
    // The last colon must directly follow the bracket: "[::1]:80" has them at 5 and 4, but in
    // "[::1]:80:90" the last colon is at 8.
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

Result<int> GetPort(std::string_view address) {
  auto split = SplitHostPort(address);
  if (!split) return std::unexpected(split.error());
  const std::string& text = split->port;
  int port = 0;
  const char* begin = text.data();
  // from_chars takes a minus but no plus; "+-5" keeps its plus and so fails instead of reading as
  // -5.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') ++begin;
  auto [end, ec] = std::from_chars(begin, text.data() + text.size(), port);
  // "80x" parses as 80 but leaves end short; a value too large for int sets ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Fail("parsing \"" + text + "\": invalid syntax");
  }
  return port;
}

}  // namespace platform
