#include "constants/druid_timeout.h"

#include <charconv>
#include <cmath>

namespace constants {

int64_t ParseDruidTimeout(std::string_view text) {
  double seconds = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, seconds, std::chars_format::fixed);
  if (text.empty() || ec != std::errc() || p != end) return 0;
  // No setting is worth more than a day; beyond that (or NaN) it is taken as a typing error.
  if (!(seconds > 0) || seconds > 86400) return 0;
  return std::llround(seconds * 1e9);
}

}  // namespace constants
