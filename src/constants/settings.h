// Numeric, on/off and choice settings, read from the environment at start-up. An unset or empty
// variable takes its default; a value that does not read (not a number, out of range, not
// "true"/"false", none of the choices) takes the default too and logs one error line that names
// the variable, so a typo shows at start-up instead of as a limit that is not there.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace constants {

// A whole number in [min, max].
int64_t CountSetting(const char* name, int64_t fallback, int64_t min, int64_t max);

// Positive seconds, a fraction allowed ("30", "0.5"), at most a day.
std::chrono::nanoseconds SecondsSetting(const char* name, std::chrono::nanoseconds fallback);

// "true" or "false" (also "1" and "0").
bool SwitchSetting(const char* name, bool fallback);

// One of `choices`, written exactly as listed: its index (`fallback` is one too).
size_t ChoiceSetting(const char* name, std::initializer_list<std::string_view> choices,
                     size_t fallback);

// The readers behind the four, on a text instead of the environment: nullopt when it does not
// read.
struct SettingText {
  static std::optional<int64_t> Count(std::string_view text, int64_t min, int64_t max);
  static std::optional<std::chrono::nanoseconds> Seconds(std::string_view text);
  static std::optional<bool> Switch(std::string_view text);
  static std::optional<size_t> Choice(std::string_view text,
                                      std::initializer_list<std::string_view> choices);
};

}  // namespace constants
