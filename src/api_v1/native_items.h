// The records of the span-aggregates reply, as Druid sends its buckets and as the API writes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/json/json.h"

namespace api_v1 {

// The values of one bucket as Druid sends them.
struct DurationItem {
  float Value = 0;          // "NaN" for a bucket whose sketch is empty
  int64_t QuantileAgg = 0;  // the sketch aggregator's own output; read, not used
};

struct SpanSearchAggregatesDuratonReceivedItem {
  std::string Timestamp;
  DurationItem Result;
};

// One bucket of the API reply.
struct SpanSearchAggregatesResponseItem {
  int64_t Timestamp = 0;  // nanoseconds since the epoch
  float Value = 0;
};

// An absent list (written as null) when Druid sent no bucket.
using SpanSearchAggregatesResponse = std::optional<std::vector<SpanSearchAggregatesResponseItem>>;

}  // namespace api_v1

template <>
struct platform::json::Shape<api_v1::DurationItem> {
  using T = api_v1::DurationItem;
  static constexpr auto fields =
      std::make_tuple(Member("value", &T::Value), Member("quantile_agg", &T::QuantileAgg));
};

template <>
struct platform::json::Shape<api_v1::SpanSearchAggregatesDuratonReceivedItem> {
  using T = api_v1::SpanSearchAggregatesDuratonReceivedItem;
  static constexpr auto fields =
      std::make_tuple(Member("timestamp", &T::Timestamp), Member("result", &T::Result));
};

template <>
struct platform::json::Shape<api_v1::SpanSearchAggregatesResponseItem> {
  using T = api_v1::SpanSearchAggregatesResponseItem;
  static constexpr auto fields =
      std::make_tuple(Member("timestamp", &T::Timestamp), Member("value", &T::Value));
};
