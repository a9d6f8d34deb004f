// The two native query records the service sends, scan and timeseries, and the records their
// replies decode into.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "druid/aggregations.h"
#include "druid/filters.h"
#include "druid/post_aggregations.h"
#include "druid/query.h"
#include "platform/json/json.h"
#include "platform/result.h"

namespace druid {

// Druid's period granularity.
struct GranPeriod {
  std::string Type{};
  std::string Period{};  // ISO 8601, e.g. PT5M
  std::string TimeZone{};
  std::string Origin{};  // the time point buckets are aligned to
};

// One batch of a scan reply. A list or map that the broker sent as null, or left out, is
// written back as null, not as an empty one.
struct ScanResult {
  std::string SegmentId{};
  std::optional<std::vector<std::string>> Columns{};
  // Rows, each a list of values in the order of Columns (or null), kept with their JSON types.
  // They pass through unread, so they are held as the one text they are written back as.
  std::optional<platform::json::RawRows> Events{};
};

// One bucket of a timeseries reply.
struct Timeseries {
  std::string Timestamp{};                                               // as the broker writes it
  std::optional<std::map<std::string, platform::json::Value>> Result{};  // keys in byte order
};

// A whole reply: absent (written as null) when the broker's reply is the JSON null.
using ScanResults = std::optional<std::vector<ScanResult>>;
using TimeseriesResults = std::optional<std::vector<Timeseries>>;

// The replies of the two records as they come, for the routes that pass them through. The body
// is read where it lies when its string keeps room past its end (platform::json::DecodeReply).
platform::Result<ScanResults> DecodeScanReply(const std::string& body);
platform::Result<TimeseriesResults> DecodeTimeseriesReply(const std::string& body);

class QueryScan final : public Query {
 public:
  std::string QueryType;
  std::string DataSource;
  std::shared_ptr<druid::Filter> Filter;
  std::vector<std::string> Intervals;
  std::vector<std::string> Columns;
  int64_t Limit = 0;
  int64_t Offset = 0;
  int64_t BatchSize = 0;
  std::string Order;
  std::string ResultFormat;
  std::map<std::string, platform::json::Value> Context;

  void setup() override;
  platform::Result<std::string> encode(int indent) const override;
  platform::Result<platform::json::Encoded> encodeBody(int indent,
                                                       size_t maxIndentedBytes) const override;
};

class QueryTimeseries final : public Query {
 public:
  std::string QueryType;
  std::string DataSource;
  // Every query we build uses a period granularity, so the member holds a GranPeriod rather
  // than any JSON value; unset it is written as null, as an absent JSON value would be, so the
  // bytes are the same either way.
  std::optional<GranPeriod> Granularity;
  std::shared_ptr<druid::Filter> Filter;
  std::vector<Aggregation> Aggregations;
  std::vector<PostAggregation> PostAggregations;
  std::vector<std::string> Intervals;
  std::map<std::string, platform::json::Value> Context;

  void setup() override;
  platform::Result<std::string> encode(int indent) const override;
  platform::Result<platform::json::Encoded> encodeBody(int indent,
                                                       size_t maxIndentedBytes) const override;
};

}  // namespace druid

template <>
struct platform::json::Shape<druid::GranPeriod> {
  using T = druid::GranPeriod;
  static constexpr auto fields = std::make_tuple(
      Member("type", &T::Type), Member("period", &T::Period),
      Member("timeZone", &T::TimeZone, OmitEmpty), Member("origin", &T::Origin, OmitEmpty));
};

template <>
struct platform::json::Shape<druid::ScanResult> {
  using T = druid::ScanResult;
  static constexpr auto fields =
      std::make_tuple(Member("segmentId", &T::SegmentId), Member("columns", &T::Columns),
                      Member("events", &T::Events));
};

template <>
struct platform::json::Shape<druid::Timeseries> {
  using T = druid::Timeseries;
  static constexpr auto fields =
      std::make_tuple(Member("timestamp", &T::Timestamp), Member("result", &T::Result));
};

template <>
struct platform::json::Shape<druid::QueryScan> {
  using T = druid::QueryScan;
  static constexpr auto fields = std::make_tuple(
      Member("queryType", &T::QueryType), Member("dataSource", &T::DataSource),
      Member("filter", &T::Filter, OmitEmpty), Member("intervals", &T::Intervals),
      Member("columns", &T::Columns, OmitEmpty), Member("limit", &T::Limit, OmitEmpty),
      Member("offset", &T::Offset, OmitEmpty), Member("batchSize", &T::BatchSize, OmitEmpty),
      Member("order", &T::Order), Member("resultFormat", &T::ResultFormat),
      Member("context", &T::Context, OmitEmpty));
};

template <>
struct platform::json::Shape<druid::QueryTimeseries> {
  using T = druid::QueryTimeseries;
  static constexpr auto fields = std::make_tuple(
      Member("queryType", &T::QueryType), Member("dataSource", &T::DataSource),
      Member("granularity", &T::Granularity), Member("filter", &T::Filter, OmitEmpty),
      Member("aggregations", &T::Aggregations),
      Member("postAggregations", &T::PostAggregations, OmitEmpty),
      Member("intervals", &T::Intervals), Member("context", &T::Context, OmitEmpty));
};
