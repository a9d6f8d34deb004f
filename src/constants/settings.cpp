/*
 * Turns environment text into typed settings in two layers: the SettingText readers judge a text
 * alone and answer nullopt when it does not read, while the four functions below them fetch the
 * variable, hand its text to one reader and choose between its value and the default. Empty text
 * returns the default before a reader runs, so nothing is logged for it. The default is returned
 * as given, without a check against the range.
 */
#include "constants/settings.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "constants/druid_timeout.h"
#include "platform/log/logger.h"

namespace constants {

namespace log = platform::log;

namespace {

// The view points into the environment's own storage, so it must be used up before that variable
// is changed; the four callers keep no view past their return.
std::string_view EnvText(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string_view(value) : std::string_view();
}

void LogUnreadable(const char* name, std::string_view text, std::string_view fallback) {
  log::Error("Setting does not read; its default holds",
             {log::F("variable", name), log::F("value", std::string(text)),
              log::F("default", std::string(fallback))});
}

}  // namespace

std::optional<int64_t> SettingText::Count(std::string_view text, int64_t min, int64_t max) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, value);
  // The parse must end exactly at the end of the text: "10s" stops at the "s" and is rejected. A
  // number too big for int64_t comes back as an error in `ec`, not as a wrapped value.
  if (text.empty() || ec != std::errc() || p != end || value < min || value > max) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::chrono::nanoseconds> SettingText::Seconds(std::string_view text) {
  const int64_t nanos = ParseDruidTimeout(text);
  // The parser answers 0 for whatever it rejects, so "0" cannot switch a limit off: it leads to
  // the default.
  if (nanos <= 0) return std::nullopt;
  return std::chrono::nanoseconds(nanos);
}

std::optional<bool> SettingText::Switch(std::string_view text) {
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  return std::nullopt;
}

std::optional<size_t> SettingText::Choice(std::string_view text,
                                          std::initializer_list<std::string_view> choices) {
  size_t index = 0;
  for (auto choice : choices) {
    // Compares case and spaces too; with choices "a" and "b", the text "b" gives 1.
    if (text == choice) return index;
    ++index;
  }
  return std::nullopt;
}

int64_t CountSetting(const char* name, int64_t fallback, int64_t min, int64_t max) {
  const auto text = EnvText(name);
  if (text.empty()) return fallback;
  if (auto value = SettingText::Count(text, min, max)) return *value;
  LogUnreadable(name, text, std::to_string(fallback));
  return fallback;
}

std::chrono::nanoseconds SecondsSetting(const char* name, std::chrono::nanoseconds fallback) {
  const auto text = EnvText(name);
  if (text.empty()) return fallback;
  if (auto value = SettingText::Seconds(text)) return *value;
  LogUnreadable(name, text, log::DurationText(fallback.count()));
  return fallback;
}

bool SwitchSetting(const char* name, bool fallback) {
  const auto text = EnvText(name);
  if (text.empty()) return fallback;
  if (auto value = SettingText::Switch(text)) return *value;
  LogUnreadable(name, text, fallback ? "true" : "false");
  return fallback;
}

size_t ChoiceSetting(const char* name, std::initializer_list<std::string_view> choices,
                     size_t fallback) {
  const auto text = EnvText(name);
  if (text.empty()) return fallback;
  if (auto value = SettingText::Choice(text, choices)) return *value;
  // `fallback` indexes the list here, so it must be below the number of choices.
  LogUnreadable(name, text, std::string(choices.begin()[fallback]));
  return fallback;
}

}  // namespace constants
