// The declaration of every environment variable the service knows: its name, the kind of value it
// takes, its default, its range or choices, what it means and where in the Settings record it
// lands. The one list of them; Read works through it and the README's table mirrors it.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "config/settings.h"

namespace config {

enum class Kind {
  Text,     // taken as it is
  Secret,   // taken as it is, and never logged, shown or counted
  Count,    // a whole number in [min, max]
  Seconds,  // positive seconds, a fraction allowed ("30", "0.5"), at most a day
  Switch,   // "true" or "false" (also "1" and "0")
  Choice,   // one of `choices`, written exactly as listed
  Outside,  // read by the C library, not by the service (TZ)
};

// Where a value lands: a member of the record, of the type its kind reads into.
using Target = std::variant<std::monostate, std::string& (*)(Settings&), int64_t& (*)(Settings&),
                            std::chrono::nanoseconds& (*)(Settings&), bool& (*)(Settings&)>;

struct Declaration {
  std::string_view name;
  Kind kind;
  // The default in the variable's own syntax, as the README's table states it; empty: none.
  std::string_view fallback;
  // A default that depends on the host (MaxConnections), in place of `fallback`.
  int64_t (*hostFallback)();
  int64_t min;  // Count: the range
  int64_t max;
  std::span<const std::string_view> choices;  // Choice
  bool zeroIsOff;                             // Seconds: "0" reads as zero, not as a typo
  std::string_view meaning;
  Target target;
};

std::span<const Declaration> Declarations();

}  // namespace config
