// Row records of the SQL-backed endpoints. Each declares its JSON shape once: the decoder fills
// it from a broker row by column name (exact key first, then without regard to case) and the
// writer writes it as the API's record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "platform/json/json.h"

namespace api_v1 {

struct TagItem {
  std::string TagKeys;
  int64_t TagCount = 0;
};

// One value of one tag key and the number of spans that carry the tag with it.
struct TagValueItem {
  std::string Value;
  int64_t Count = 0;
};

struct ServiceItem {
  std::string ServiceName;
  float Percentile99 = 0;
  float AvgDuration = 0;
  int64_t NumCalls = 0;
  float CallRate = 0;
  int64_t NumErrors = 0;  // counted only with the CountErrors setting; else always 0
  float ErrorRate = 0;
};

struct ServiceOverviewItem {
  // The bucket as the broker wrote it, absent when it sent null; reset before the reply.
  std::optional<std::string> Time;
  int64_t Timestamp = 0;
  float Percentile50 = 0;
  float Percentile90 = 0;
  float Percentile99 = 0;
  int64_t NumCalls = 0;
  float CallRate = 0;
  int64_t NumErrors = 0;
  float ErrorRate = 0;
};

struct TopEnpointsItem {
  float Percentile50 = 0;
  float Percentile90 = 0;
  float Percentile99 = 0;
  int64_t NumCalls = 0;
  std::string Name;
};

// The three external-call endpoints select different columns into this one record; members
// that a statement does not fill stay zero and are left out of the reply.
struct ServiceExternalItem {
  std::optional<std::string> Time;  // as in ServiceOverviewItem
  int64_t Timestamp = 0;
  std::string ExternalHttpUrl;
  float AvgDuration = 0;
  int64_t NumCalls = 0;
  float CallRate = 0;
};

struct UsageItem {
  std::string Time;
  int64_t Timestamp = 0;
  int64_t Count = 0;
};

}  // namespace api_v1

template <>
struct platform::json::Shape<api_v1::TagItem> {
  using T = api_v1::TagItem;
  static constexpr auto fields =
      std::make_tuple(Member("tagKeys", &T::TagKeys), Member("tagCount", &T::TagCount));
};

template <>
struct platform::json::Shape<api_v1::TagValueItem> {
  using T = api_v1::TagValueItem;
  static constexpr auto fields =
      std::make_tuple(Member("value", &T::Value), Member("count", &T::Count));
};

template <>
struct platform::json::Shape<api_v1::ServiceItem> {
  using T = api_v1::ServiceItem;
  static constexpr auto fields =
      std::make_tuple(Member("serviceName", &T::ServiceName), Member("p99", &T::Percentile99),
                      Member("avgDuration", &T::AvgDuration), Member("numCalls", &T::NumCalls),
                      Member("callRate", &T::CallRate), Member("numErrors", &T::NumErrors),
                      Member("errorRate", &T::ErrorRate));
};

template <>
struct platform::json::Shape<api_v1::ServiceOverviewItem> {
  using T = api_v1::ServiceOverviewItem;
  static constexpr auto fields =
      std::make_tuple(Member("time", &T::Time, OmitEmpty), Member("timestamp", &T::Timestamp),
                      Member("p50", &T::Percentile50), Member("p90", &T::Percentile90),
                      Member("p99", &T::Percentile99), Member("numCalls", &T::NumCalls),
                      Member("callRate", &T::CallRate), Member("numErrors", &T::NumErrors),
                      Member("errorRate", &T::ErrorRate));
};

template <>
struct platform::json::Shape<api_v1::TopEnpointsItem> {
  using T = api_v1::TopEnpointsItem;
  static constexpr auto fields = std::make_tuple(
      Member("p50", &T::Percentile50), Member("p90", &T::Percentile90),
      Member("p99", &T::Percentile99), Member("numCalls", &T::NumCalls), Member("name", &T::Name));
};

template <>
struct platform::json::Shape<api_v1::ServiceExternalItem> {
  using T = api_v1::ServiceExternalItem;
  static constexpr auto fields = std::make_tuple(
      Member("time", &T::Time, OmitEmpty), Member("timestamp", &T::Timestamp, OmitEmpty),
      Member("externalHttpUrl", &T::ExternalHttpUrl, OmitEmpty),
      Member("avgDuration", &T::AvgDuration, OmitEmpty),
      Member("numCalls", &T::NumCalls, OmitEmpty), Member("callRate", &T::CallRate, OmitEmpty));
};

template <>
struct platform::json::Shape<api_v1::UsageItem> {
  using T = api_v1::UsageItem;
  static constexpr auto fields =
      std::make_tuple(Member("time", &T::Time, OmitEmpty), Member("timestamp", &T::Timestamp),
                      Member("count", &T::Count));
};
