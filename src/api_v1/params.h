// Parameter records: what each endpoint's parser hands to its query function. Every member has
// an initializer, so that a designated initializer may leave out any of them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/json/json.h"
#include "platform/result.h"

// ---- Native-query endpoints: span search, span aggregates, application percentiles ----------

namespace api_v1 {

// One tag condition of the `tags` parameter (a JSON array of these objects).
struct TagQuery {
  std::string Key{};
  std::string Value{};     // the tag value for "equals", the text looked for for "contains"
  std::string Operator{};  // "equals" or "contains", exact letter case
  friend bool operator==(const TagQuery&, const TagQuery&) = default;
};

struct SpanSearchParams {
  std::string ServiceName{};    // empty: any service
  std::string OperationName{};  // empty: any operation
  std::string Intervals{};      // "<start>/<end>" of time-bound texts
  std::string MinDuration{};    // nanoseconds as given; empty: no lower bound
  std::string MaxDuration{};    // nanoseconds as given; empty: no upper bound
  int64_t Limit = 0;
  int64_t Offset = 0;
  std::vector<TagQuery> Tags{};
  std::optional<bool> Error{};  // true: error spans only; false: the others; absent: both
  std::string Kind{};           // the span kind spanKind names (`server`); empty: any kind
  friend bool operator==(const SpanSearchParams&, const SpanSearchParams&) = default;
};

struct SpanSearchAggregatesParams {
  std::string ServiceName{};
  std::string OperationName{};
  std::string MinDuration{};
  std::string MaxDuration{};
  std::vector<TagQuery> Tags{};
  std::string GranPeriod{};  // "PT%dM" of step / 60
  std::string Intervals{};
  int64_t StepSeconds = 0;
  std::string Dimension{};
  std::string AggregationOption{};
  std::optional<bool> Error{};  // as in SpanSearchParams
  std::string Kind{};
  friend bool operator==(const SpanSearchAggregatesParams&,
                         const SpanSearchAggregatesParams&) = default;
};

// The dimensions of span aggregates, and the aggregation options each one allows: the one table
// that the parser checks a request against and the body builder answers.
extern const std::vector<std::string> kSpanAggregateDimensions;
extern const std::map<std::string, std::vector<std::string>> kSpanAggregationOptions;

// Whether `dimension` allows `option`; otherwise the error "given aggregation option: <option>
// is not allowed with dimension: <dimension>" (an unknown dimension allows none).
platform::Result<void> CheckAggregationOption(std::string_view dimension, std::string_view option);

// One trace's spans; a window keeps Druid to the segments of that interval.
struct SearchTracesParams {
  std::string TraceId{};    // as the router gave it, still percent-encoded
  std::string Intervals{};  // "<start>/<end>" of time-bound texts; empty: the whole time line
  friend bool operator==(const SearchTracesParams&, const SearchTracesParams&) = default;
};

struct ApplicationPercentileParams {
  std::string ServiceName{};
  std::string GranOrigin{};  // the range's start; buckets are aligned to it
  std::string GranPeriod{};  // set by SetGranPeriod
  std::string Intervals{};

  // "PT%dM" of step / 60, truncated toward zero.
  void SetGranPeriod(int64_t step);
  friend bool operator==(const ApplicationPercentileParams&,
                         const ApplicationPercentileParams&) = default;
};

}  // namespace api_v1

// The JSON reader matches these keys exactly first, then without regard to case.
template <>
struct platform::json::Shape<api_v1::TagQuery> {
  using T = api_v1::TagQuery;
  static constexpr auto fields = std::make_tuple(Member("Key", &T::Key), Member("Value", &T::Value),
                                                 Member("Operator", &T::Operator));
};

// ---- end of the native-query block ----------------------------------------------------------

// ---- SQL endpoints: services, service overview, external calls, top endpoints, usage --------

namespace api_v1 {

struct GetServicesParams {
  std::string StartTime{};  // time-bound text
  std::string EndTime{};
  int64_t Period = 0;  // whole seconds of end minus whole seconds of start
};

// Also the record of the three external-call endpoints.
struct GetServiceOverviewParams {
  std::string StartTime{};
  std::string EndTime{};
  std::string ServiceName{};
  std::string Period{};  // "PT%dM" of step / 60
  int64_t StepSeconds = 0;
};

struct GetTopEndpointsParams {
  std::string StartTime{};
  std::string EndTime{};
  std::string ServiceName{};
};

struct GetUsageParams {
  std::string StartTime{};
  std::string EndTime{};
  std::string ServiceName{};  // empty: all services
  std::string Period{};       // "PT%dH" of step / 3600
};

// The most frequent values of one tag key.
struct GetTagValuesParams {
  std::string Key{};
  std::string ServiceName{};  // empty: all services
  std::string StartTime{};    // time-bound texts; both empty: the last day by Druid's clock
  std::string EndTime{};
  std::string Prefix{};  // matched case-sensitively, every character literally; empty: any value
  int64_t Limit = 0;
};

}  // namespace api_v1

// ---- end of the SQL block --------------------------------------------------------------------
