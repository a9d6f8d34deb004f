// The PostHog batch wire format: how one queued message and one batch body are written.
// Internal to the analytics client; kept apart so the exact bytes can be checked without I/O.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "analytics/client.h"
#include "platform/json/json.h"

namespace analytics {

namespace json = platform::json;

// One message as it travels in "batch"; stamped once at enqueue so retries resend it unchanged
// (the uuid lets the ingestion side recognise a repeat).
struct WireMessage {
  std::string Type;  // "capture" or "identify"
  std::string Event;
  std::string DistinctId;
  std::map<std::string, json::Value> Properties;
  std::string Timestamp;  // time of enqueueing
  std::string Uuid;       // empty only if the random source failed; then left out
};

struct BatchBody {
  std::string ApiKey;
  std::vector<WireMessage> Batch;
  std::string SentAt;  // time of this attempt; lets the ingestion side correct clock skew
};

// Library markers in every message's properties. "$geoip_disable" stops PostHog geolocating
// this server's own address as if it were a visitor's.
inline constexpr const char* kLibName = "query-service";
inline constexpr const char* kLibVersion = "1.0.0";

WireMessage ToWire(Capture message, std::chrono::system_clock::time_point now, std::string uuid);
// An identify is the event "$identify" with the person's properties under properties.$set.
WireMessage ToWire(Identify message, std::chrono::system_clock::time_point now, std::string uuid);

// RFC 3339 in UTC with milliseconds, e.g. "2024-03-09T16:05:07.042Z".
std::string UtcMillisText(std::chrono::system_clock::time_point t);

}  // namespace analytics

template <>
struct platform::json::Shape<analytics::WireMessage> {
  using M = analytics::WireMessage;
  static constexpr auto fields =
      std::make_tuple(Member("type", &M::Type), Member("event", &M::Event),
                      Member("distinct_id", &M::DistinctId), Member("properties", &M::Properties),
                      Member("timestamp", &M::Timestamp), Member("uuid", &M::Uuid, OmitEmpty));
};

template <>
struct platform::json::Shape<analytics::BatchBody> {
  using B = analytics::BatchBody;
  static constexpr auto fields = std::make_tuple(
      Member("api_key", &B::ApiKey), Member("batch", &B::Batch), Member("sent_at", &B::SentAt));
};
