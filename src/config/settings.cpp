#include "config/settings.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "config/declarations.h"
#include "platform/log/logger.h"

namespace config {

namespace log = platform::log;

namespace {

std::optional<int64_t> ReadCount(std::string_view text, int64_t min, int64_t max) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || p != end || value < min || value > max) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::chrono::nanoseconds> ReadSeconds(std::string_view text, bool zeroIsOff) {
  // "0" is the default of a period that may be off written out, not a typo to report.
  if (zeroIsOff && ReadCount(text, 0, 0)) return std::chrono::nanoseconds::zero();
  double seconds = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, seconds, std::chars_format::fixed);
  if (text.empty() || ec != std::errc() || p != end) return std::nullopt;
  // No setting is worth more than a day; beyond that (or NaN) it is taken as a typing error.
  if (!(seconds > 0) || seconds > 86400) return std::nullopt;
  return std::chrono::nanoseconds(std::llround(seconds * 1e9));
}

std::optional<bool> ReadSwitch(std::string_view text) {
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  return std::nullopt;
}

// Stores `text` read as `d`'s kind into its member of `settings`; false when it does not read.
bool Store(const Declaration& d, std::string_view text, Settings& settings) {
  switch (d.kind) {
    case Kind::Text:
    case Kind::Secret:
      std::get<std::string& (*)(Settings&)>(d.target)(settings) = std::string(text);
      return true;
    case Kind::Choice:
      for (auto choice : d.choices) {
        if (text == choice) {
          std::get<std::string& (*)(Settings&)>(d.target)(settings) = std::string(text);
          return true;
        }
      }
      return false;
    case Kind::Count:
      if (auto value = ReadCount(text, d.min, d.max)) {
        std::get<int64_t& (*)(Settings&)>(d.target)(settings) = *value;
        return true;
      }
      return false;
    case Kind::Seconds:
      if (auto value = ReadSeconds(text, d.zeroIsOff)) {
        std::get<std::chrono::nanoseconds& (*)(Settings&)>(d.target)(settings) = *value;
        return true;
      }
      return false;
    case Kind::Switch:
      if (auto value = ReadSwitch(text)) {
        std::get<bool& (*)(Settings&)>(d.target)(settings) = *value;
        return true;
      }
      return false;
    case Kind::Outside:
      return true;
  }
  return false;
}

// The default as the error line of an unreadable value names it: a count in digits, seconds as
// a duration ("1m0s"), a switch or choice as written.
std::string DefaultText(const Declaration& d, Settings& record) {
  switch (d.kind) {
    case Kind::Count:
      return std::to_string(std::get<int64_t& (*)(Settings&)>(d.target)(record));
    case Kind::Seconds:
      return log::DurationText(
          std::get<std::chrono::nanoseconds& (*)(Settings&)>(d.target)(record).count());
    case Kind::Switch:
      return std::get<bool& (*)(Settings&)>(d.target)(record) ? "true" : "false";
    default:
      return std::string(d.fallback);
  }
}

}  // namespace

std::optional<std::string> FromEnvironment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

Reading Read(const Lookup& lookup) {
  Reading reading;
  Settings& settings = reading.settings;
  for (const Declaration& d : Declarations()) {
    if (d.kind == Kind::Outside) continue;
    // The default first: a declared default always reads (a unit test holds every one to that).
    if (d.hostFallback) {
      std::get<int64_t& (*)(Settings&)>(d.target)(settings) = d.hostFallback();
    } else {
      (void)Store(d, d.fallback, settings);
    }
    const std::string text = lookup(d.name).value_or("");
    if (text.empty() || Store(d, text, settings)) continue;
    reading.unreadable.push_back(Unreadable{
        .variable = std::string(d.name),
        .value = d.kind == Kind::Secret ? std::string() : text,
        .defaultValue = DefaultText(d, settings),
    });
  }
  return reading;
}

void Report(const std::vector<Unreadable>& unreadable) {
  for (const Unreadable& u : unreadable) {
    log::Error("Setting does not read; its default holds",
               {log::F("variable", u.variable), log::F("value", u.value),
                log::F("default", u.defaultValue)});
  }
}

}  // namespace config
