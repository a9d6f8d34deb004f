/*
 * Turns a capture or identify into the one message form that is queued, and writes times as text.
 * Both ToWire overloads take over the caller's strings and properties and add the library markers
 * last.
 */
#include "analytics/wire.h"

#include <fmt/format.h>

#include <utility>

namespace analytics {
namespace {

// Overwrites a caller's property of the same name, so the markers hold these values in every
// message.
void AddLibraryProperties(std::map<std::string, json::Value>& props) {
  props.insert_or_assign("$lib", json::Value(kLibName));
  props.insert_or_assign("$lib_version", json::Value(kLibVersion));
  props.insert_or_assign("$geoip_disable", json::Value(true));
}

}  // namespace

WireMessage ToWire(Capture message, std::chrono::system_clock::time_point now, std::string uuid) {
  WireMessage w{.Type = "capture",
                .Event = std::move(message.Event),
                .DistinctId = std::move(message.DistinctId),
                .Properties = std::move(message.Properties),
                .Timestamp = UtcMillisText(now),
                .Uuid = std::move(uuid)};
  AddLibraryProperties(w.Properties);
  return w;
}

WireMessage ToWire(Identify message, std::chrono::system_clock::time_point now, std::string uuid) {
  json::Object set;
  set.reserve(message.Properties.size());
  // Map keys are const, so they are copied, while the values are moved out of the message.
  for (auto& [k, v] : message.Properties) set.emplace_back(k, std::move(v));
  WireMessage w{.Type = "identify",
                .Event = "$identify",
                .DistinctId = std::move(message.DistinctId),
                .Properties = {{"$set", json::Value(std::move(set))}},
                .Timestamp = UtcMillisText(now),
                .Uuid = std::move(uuid)};
  AddLibraryProperties(w.Properties);
  return w;
}

std::string UtcMillisText(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Rounds down rather than towards zero, so a time before 1970 still gets a time of day from
  // 00:00 up, on the earlier date.
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ms - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

}  // namespace analytics
