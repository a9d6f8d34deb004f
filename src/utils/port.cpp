/*
 * Splits an address and reads its port as a decimal int that must fill the whole port text.
 */
#include "utils/port.h"

#include <charconv>

#include "platform/host_port.h"

namespace utils {

platform::Result<int> GetPort(std::string_view address) {
  auto split = platform::SplitHostPort(address);
  if (!split) return std::unexpected(split.error());
  const std::string& text = split->port;
  int port = 0;
  const char* begin = text.data();
  // from_chars takes a minus but no plus: "+80" is read from the 8, while "+-80" keeps its plus
  // and fails.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') ++begin;
  auto [end, ec] = std::from_chars(begin, text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return platform::Fail("parsing \"" + text + "\": invalid syntax");
  }
  return port;
}

}  // namespace utils
