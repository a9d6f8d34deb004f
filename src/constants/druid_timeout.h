// The limit on one Druid exchange, from the DruidTimeout variable: a positive decimal number of
// seconds, a fraction allowed ("60", "0.5"). Production leaves it unset; the end-to-end tests
// set a short one so that a broker that never answers fails fast.
#pragma once

#include <cstdint>
#include <string_view>

namespace constants {

// Nanoseconds; 0 (the clients' own default of 60 seconds) when the text is empty, not a
// number, not positive, or beyond a day.
int64_t ParseDruidTimeout(std::string_view text);

}  // namespace constants
