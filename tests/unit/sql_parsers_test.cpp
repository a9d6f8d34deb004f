// Request parsers of the SQL endpoints: the order of their checks, the exact error texts and
// the records they fill (time bounds as UTC text here, periods from the step).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <tuple>

#include "api_v1/parser_sql.h"
#include "support/parser_cases.h"
#include "support/scoped_time_zone.h"

namespace {

// Each test is a table of query strings with the outcome expected of a parser: an error text or a
// filled record. Check hands a row to the shared case checker together with the parser and a way
// to turn the record into a comparable tuple. Many rows hold more than one fault on purpose; the
// text they expect shows which check comes first, so reordering checks in a parser fails here. The
// fixture member holds the zone UTC0 for the length of each test, since gtest builds a new fixture
// for every one.
class SqlParsers : public ::testing::Test {
 private:
  testsupport::ScopedTimeZone zone_{"UTC0"};
};

// The Fields overloads list what is compared, so a member added to a record goes unchecked until
// it is added here. The tuples hold references into the record and must not outlive it.
auto Fields(const api_v1::GetServicesParams& p) {
  return std::tie(p.StartTime, p.EndTime, p.Period);
}
// Both the period and the step in seconds are compared, because rounding loses the step: 90 gives
// PT1M but must stay 90.
auto Fields(const api_v1::GetServiceOverviewParams& p) {
  return std::tie(p.StartTime, p.EndTime, p.ServiceName, p.Period, p.StepSeconds);
}
auto Fields(const api_v1::GetTopEndpointsParams& p) {
  return std::tie(p.StartTime, p.EndTime, p.ServiceName);
}
auto Fields(const api_v1::GetUsageParams& p) {
  return std::tie(p.StartTime, p.EndTime, p.ServiceName, p.Period);
}
auto Fields(const api_v1::GetTagValuesParams& p) {
  return std::tie(p.Key, p.ServiceName, p.StartTime, p.EndTime, p.Prefix, p.Limit);
}

template <class Params>
using Case = testsupport::ParserCase<Params>;

// The lambda is needed because an overloaded name such as Fields cannot be passed as one function.
// A new overload has to stand above this template: the records live in another namespace, so one
// declared further down would not be found when the template is instantiated.
template <class Params, class Parser>
void Check(Parser parse, const Case<Params>& c) {
  testsupport::CheckParserCase(c, parse, [](const Params& p) { return Fields(p); });
}

constexpr const char* kStartMissing = "start param missing in query";
constexpr const char* kEndMissing = "end param missing in query";
constexpr const char* kStartFormat = "start param is not in correct timestamp format";
constexpr const char* kEndFormat = "end param is not in correct timestamp format";
constexpr const char* kStepMissing = "step param missing in query";
constexpr const char* kStepFormat = "step param is not in correct format";
constexpr const char* kServiceMissing = "serviceName param missing in query";
constexpr const char* kTooManyBuckets = "Too many buckets";

constexpr const char* kEpoch = "1970-01-01T00:00:00Z";
// 600 seconds after the epoch, which the queries write in nanoseconds as 600000000000.
constexpr const char* kTenMinutes = "1970-01-01T00:10:00Z";

TEST_F(SqlParsers, Services) {
  using P = api_v1::GetServicesParams;
  // The third member is the difference of the two bounds after each is cut to whole seconds, not
  // the cut difference. One nanosecond from 999999999 to 1000000000 therefore counts as 1, while
  // 100 to 200 gives 0. A reversed range is not refused and gives a negative length, here -600.
  // Bounds are plain integers, so both 1.5e18 and 12.5 are format errors.
  const Case<P> cases[] = {
      {.query = "", .want = kStartMissing},
      {.query = "end=x", .want = kStartMissing},
      {.query = "start=0", .want = kEndMissing},
      {.query = "start=1.5e18&end=0", .want = kStartFormat},
      {.query = "start=0&end=12.5", .want = kEndFormat},
      {.query = "start=0&end=600000000000", .want = P{kEpoch, kTenMinutes, 600}},
      // Whole seconds of each bound: 0.999999999 s rounds down to 0, 1.0 s stays 1.
      {.query = "start=999999999&end=1000000000",
       .want = P{"1970-01-01T00:00:00.999999999Z", "1970-01-01T00:00:01Z", 1}},
      // Before the epoch the bound still rounds down, toward the earlier second.
      {.query = "start=-1&end=0", .want = P{"1969-12-31T23:59:59.999999999Z", kEpoch, 1}},
      {.query = "start=100&end=200",
       .want = P{"1970-01-01T00:00:00.0000001Z", "1970-01-01T00:00:00.0000002Z", 0}},
      {.query = "start=600000000000&end=0", .want = P{kTenMinutes, kEpoch, -600}},
  };
  for (const auto& c : cases) Check(api_v1::parseGetServicesRequest, c);
}

// The overview and the external-call endpoints share every check and the record.
TEST_F(SqlParsers, ServiceOverviewAndExternal) {
  using P = api_v1::GetServiceOverviewParams;
  // The period is the step in whole minutes, cut toward zero: 59 gives PT0M and -90 gives PT-1M,
  // not PT-2M. An empty value counts as missing, and the first of two service values wins. At step
  // 60, 6,000,000 seconds make exactly 100,000 buckets and pass, while 60 seconds more make
  // 100,001. The widest range spans more nanoseconds than a signed 64-bit number holds, so it must
  // still be refused and not wrap to a small or negative length.
  const Case<P> cases[] = {
      {.query = "step=60&service=a", .want = kStartMissing},
      {.query = "end=bad&step=x", .want = kStartMissing},
      {.query = "start=0&end=&step=60&service=a", .want = kEndMissing},
      // A raw "+" reads as a blank, so the number no longer parses; %2B is a sign.
      {.query = "start=+100&end=0&step=60&service=a", .want = kStartFormat},
      {.query = "start=0&end=600000000000&service=a", .want = kStepMissing},
      {.query = "start=0&end=600000000000&step=abc&service=a", .want = kStepFormat},
      {.query = "start=0&end=600000000000&step=1.5&service=a", .want = kStepFormat},
      {.query = "start=0&end=600000000000&step=60", .want = kServiceMissing},
      {.query = "start=0&end=600000000000&step=60&service=", .want = kServiceMissing},
      {.query = "start=0&end=600000000000&step=90&service=frontend",
       .want = P{kEpoch, kTenMinutes, "frontend", "PT1M", 90}},
      {.query = "start=%2B100&end=600000000000&step=3600&service=o%27brien",
       .want = P{"1970-01-01T00:00:00.0000001Z", kTenMinutes, "o'brien", "PT60M", 3600}},
      {.query = "start=0&end=0&step=59&service=my+svc&service=other",
       .want = P{kEpoch, kEpoch, "my svc", "PT0M", 59}},
      {.query = "start=0&end=0&step=-90&service=a", .want = P{kEpoch, kEpoch, "a", "PT-1M", -90}},
      // At most 100,000 buckets of the length sent (whole minutes: 119 s is one), checked last.
      {.query = "start=0&end=6000000000000000&step=60&service=a",
       .want = P{kEpoch, "1970-03-11T10:40:00Z", "a", "PT1M", 60}},
      {.query = "start=0&end=6000060000000000&step=60&service=a", .want = kTooManyBuckets},
      {.query = "start=0&end=6000060000000000&step=119&service=a", .want = kTooManyBuckets},
      {.query = "start=0&end=6000060000000000&step=60", .want = kServiceMissing},
      {.query = "start=-9223372036854775808&end=9223372036854775807&step=60&service=a",
       .want = kTooManyBuckets},
      // Buckets of no length are left to Druid to refuse.
      {.query = "start=-9223372036854775808&end=9223372036854775807&step=59&service=a",
       .want =
           P{"1677-09-21T00:12:43.145224192Z", "2262-04-11T23:47:16.854775807Z", "a", "PT0M", 59}},
  };
  // Running both parsers over one table keeps them from drifting apart; a rule changed in only one
  // of them fails here.
  for (const auto& c : cases) {
    Check(api_v1::parseGetServiceOverviewRequest, c);
    Check(api_v1::parseGetServiceExternalRequest, c);
  }
}

TEST_F(SqlParsers, TopEndpoints) {
  using P = api_v1::GetTopEndpointsParams;
  const Case<P> cases[] = {
      {.query = "service=a", .want = kStartMissing},
      {.query = "start=0&service=a", .want = kEndMissing},
      {.query = "start=0&end=1", .want = kServiceMissing},
      // No step is read here, so a bad one does not matter.
      {.query = "start=0&end=600000000000&step=abc&service=frontend",
       .want = P{kEpoch, kTenMinutes, "frontend"}},
  };
  for (const auto& c : cases) Check(api_v1::parseGetTopEndpointsRequest, c);
}

TEST_F(SqlParsers, Usage) {
  using P = api_v1::GetUsageParams;
  // Unlike in the overview, the service is optional, and a missing one and an empty one both give
  // an empty text. The period is the step in whole hours: 5400 gives PT1H, 60 gives PT0H, and a
  // day stays PT24H. The range of 360,003,600 seconds is 100,001 buckets of one hour, one too
  // many, but about 50,000 of two hours.
  const Case<P> cases[] = {
      {.query = "step=abc", .want = kStartMissing},
      {.query = "start=0&step=3600", .want = kEndMissing},
      {.query = "start=0&end=1", .want = kStepMissing},
      {.query = "start=0&end=1&step=abc", .want = kStepFormat},
      {.query = "start=0&end=600000000000&step=3600", .want = P{kEpoch, kTenMinutes, "", "PT1H"}},
      {.query = "start=0&end=0&step=5400&service=", .want = P{kEpoch, kEpoch, "", "PT1H"}},
      {.query = "start=0&end=0&step=86400", .want = P{kEpoch, kEpoch, "", "PT24H"}},
      {.query = "start=0&end=0&step=60", .want = P{kEpoch, kEpoch, "", "PT0H"}},
      {.query = "start=0&end=0&step=-3600&service=o%27brien",
       .want = P{kEpoch, kEpoch, "o'brien", "PT-1H"}},
      // Whole hours are the bucket here: 7,199 s is one, 7,200 s two.
      {.query = "start=0&end=360003600000000000&step=7199", .want = kTooManyBuckets},
      {.query = "start=0&end=360003600000000000&step=7200",
       .want = P{kEpoch, "1981-05-29T17:00:00Z", "", "PT2H"}},
  };
  for (const auto& c : cases) Check(api_v1::parseGetUsageRequest, c);
}

TEST_F(SqlParsers, TagValues) {
  using P = api_v1::GetTagValuesParams;
  constexpr const char* kKeyMissing = "key param missing in query";
  constexpr const char* kLimitFormat = "Limit param is not in correct format";
  // The range is checked first, then the key, then the limit, and a start that does not parse is
  // reported before a missing end. Empty values count as absent, so an empty limit gives the
  // default of 20. Limits from 1 to 1000 pass; 0 and 1001 are refused, not clamped. The prefix is
  // only URL-decoded: its percent sign, underscore and quote reach the record as they are, so
  // whoever puts it into a statement has to escape it.
  const Case<P> cases[] = {
      // The range is optional, but only as a pair; a lone bound reports the other one.
      {.query = "key=k&end=0", .want = kStartMissing},
      {.query = "key=k&start=0", .want = kEndMissing},
      {.query = "key=k&start=0&end=1e9", .want = kEndFormat},
      {.query = "start=x&limit=0", .want = kStartFormat},
      {.query = "", .want = kKeyMissing},
      {.query = "key=&limit=x", .want = kKeyMissing},
      {.query = "key=k", .want = P{.Key = "k", .Limit = 20}},
      {.query = "key=k&start=&end=&limit=", .want = P{.Key = "k", .Limit = 20}},
      {.query = "key=http.status_code&service=o%27brien&start=0&end=600000000000"
                "&prefix=5%25_%27&limit=1000",
       .want = P{.Key = "http.status_code",
                 .ServiceName = "o'brien",
                 .StartTime = kEpoch,
                 .EndTime = kTenMinutes,
                 .Prefix = "5%_'",
                 .Limit = 1000}},
      {.query = "key=k&limit=1&prefix=A+b", .want = P{.Key = "k", .Prefix = "A b", .Limit = 1}},
      {.query = "key=k&limit=%2B7", .want = P{.Key = "k", .Limit = 7}},
      {.name = "zero", .query = "key=k&limit=0", .want = kLimitFormat},
      {.name = "above the cap", .query = "key=k&limit=1001", .want = kLimitFormat},
      {.name = "negative", .query = "key=k&limit=-5", .want = kLimitFormat},
      {.name = "fraction", .query = "key=k&limit=2.5", .want = kLimitFormat},
      {.name = "text", .query = "key=k&limit=ten", .want = kLimitFormat},
      {.name = "beyond 64 bits", .query = "key=k&limit=18446744073709551616", .want = kLimitFormat},
  };
  for (const auto& c : cases) Check(api_v1::parseGetTagValuesRequest, c);
}

}  // namespace
