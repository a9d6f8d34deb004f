// Parsers of span search, span aggregates and application percentiles: the record each request
// becomes, and the first error in the documented order.
#include "api_v1/parser_native.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "platform/http/query_string.h"
#include "platform/log/logger.h"
#include "support/parser_cases.h"
#include "support/scoped_time_zone.h"

namespace api_v1 {
// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads stand in api_v1 beside
// the types and not in the unnamed namespace below. They shape only the text of a failed
// comparison.
void PrintTo(const TagQuery& t, std::ostream* os) {
  *os << "{" << t.Key << ", " << t.Value << ", " << t.Operator << "}";
}
// Tags appear only as a count, so two records that differ in one tag can print alike. The optional
// error flag has three states: true, false, and "-" when it is not set.
void PrintTo(const SpanSearchParams& p, std::ostream* os) {
  *os << "{service=" << p.ServiceName << " operation=" << p.OperationName
      << " intervals=" << p.Intervals << " min=" << p.MinDuration << " max=" << p.MaxDuration
      << " limit=" << p.Limit << " offset=" << p.Offset << " tags=" << p.Tags.size()
      << " error=" << (p.Error ? (*p.Error ? "true" : "false") : "-") << " kind=" << p.Kind << "}";
}
void PrintTo(const SpanSearchAggregatesParams& p, std::ostream* os) {
  *os << "{service=" << p.ServiceName << " operation=" << p.OperationName
      << " min=" << p.MinDuration << " max=" << p.MaxDuration << " tags=" << p.Tags.size()
      << " period=" << p.GranPeriod << " intervals=" << p.Intervals << " step=" << p.StepSeconds
      << " dimension=" << p.Dimension << " option=" << p.AggregationOption
      << " error=" << (p.Error ? (*p.Error ? "true" : "false") : "-") << " kind=" << p.Kind << "}";
}
void PrintTo(const SearchTracesParams& p, std::ostream* os) {
  *os << "{traceId=" << p.TraceId << " intervals=" << p.Intervals << "}";
}
void PrintTo(const ApplicationPercentileParams& p, std::ostream* os) {
  *os << "{service=" << p.ServiceName << " origin=" << p.GranOrigin << " period=" << p.GranPeriod
      << " intervals=" << p.Intervals << "}";
}
}  // namespace api_v1

namespace api_v1 {
namespace {

// 2021-01-20T10:00:00Z and 11:00:00Z.
constexpr const char* kRange = "start=1611136800000000000&end=1611140400000000000";
// The text form of kRange, whose bounds are nanoseconds since the epoch: 1611140400 s - 1611136800
// s is one hour. The two must change together.
constexpr const char* kIntervals = "2021-01-20T10:00:00Z/2021-01-20T11:00:00Z";

using testsupport::RequestWithQuery;

// JSON can hold characters such as & and + that have a meaning in a query string, so it is
// escaped. The leading & lets the result be appended to a query; a caller that starts a query with
// it has to strip it.
std::string tagsParam(std::string_view json) {
  return "&tags=" + platform::http::EscapeQueryComponent(json);
}

// `n` conditions k0=v0, k1=v1, ... with operator `op`, as the parameter's JSON and as parsed.
std::string conditionsJson(int n, std::string_view op) {
  // `op` goes in unescaped, so it must not hold a quote or a backslash. For n = 0 the result is
  // [], as the comma is written only before the second and later conditions.
  std::string json = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) json += ',';
    json += R"({"key":"k)" + std::to_string(i) + R"(","value":"v)" + std::to_string(i) +
            R"(","operator":")" + std::string(op) + R"("})";
  }
  return json + "]";
}
// Must name keys and values exactly as conditionsJson() does, since the tests compare what is
// parsed from one with the other.
std::vector<api_v1::TagQuery> conditions(int n, std::string_view op) {
  std::vector<api_v1::TagQuery> tags;
  for (int i = 0; i < n; ++i) {
    tags.push_back({.Key = "k" + std::to_string(i),
                    .Value = "v" + std::to_string(i),
                    .Operator = std::string(op)});
  }
  return tags;
}

// Time-bound texts are written in the local zone; the expectations are in UTC.
class NativeParsers : public ::testing::Test {
 private:
  // GoogleTest builds a new fixture for each test, so this object exists before a test body runs
  // and is destroyed after it.
  testsupport::ScopedTimeZone zone_{"UTC"};
};

// `want` takes either the record the parser should return or the text of the error it should give.
template <class Params>
using Case = testsupport::ParserCase<Params>;

template <class Params, class Parse>
void check(const Case<Params>& c, Parse parse) {
  testsupport::CheckParserCase(c, parse);
}

// Starts from the record of a request with kRange and nothing else: a limit of 100 is what the
// parser fills in when the parameter is absent. `change` then applies what a case adds.
api_v1::SpanSearchParams spans(auto change) {
  api_v1::SpanSearchParams p{.Intervals = kIntervals, .Limit = 100};
  change(p);
  return p;
}

TEST_F(NativeParsers, SpanSearch) {
  const std::string range = kRange;
  using C = Case<api_v1::SpanSearchParams>;
  // Some cases send two bad parameters and expect the message of the one checked first, which
  // fixes the order limit, tags, error, spanKind. 9223372036854775808 is 2^63, one more than a
  // signed 64-bit integer holds. Tags that cannot be decoded share one message, while a list that
  // is too long has its own.
  const C cases[] = {
      {.name = "only the range", .query = range, .want = spans([](auto&) {})},
      {.name = "every parameter",
       .query =
           range +
           "&service=frontend&operation=GET+%2F&minDuration=1000000&maxDuration=abc&limit=-5"
           "&offset=20" +
           tagsParam(
               R"([{"key":"k","value":"v","operator":"equals"},{"Key":"a","VALUE":"b","Operator":"contains","other":1}])"),
       .want = spans([](auto& p) {
         p.ServiceName = "frontend";
         p.OperationName = "GET /";
         p.MinDuration = "1000000";
         // Durations are kept as text and not checked here, so abc passes.
         p.MaxDuration = "abc";
         p.Limit = -5;
         p.Offset = 20;
         // The member names of a tag are matched without regard to case, and an unknown member
         // such as `other` is skipped.
         p.Tags = {{.Key = "k", .Value = "v", .Operator = "equals"},
                   {.Key = "a", .Value = "b", .Operator = "contains"}};
       })},
      {.name = "limit 0 is kept", .query = range + "&limit=0", .want = spans([](auto& p) {
                                                                 // An explicit 0 must stay apart from an absent
                                                                 // limit, which becomes 100. BuildSearchSpansQuery
                                                                 // then leaves a 0 out of the body.
                                                                 p.Limit = 0;
                                                               })},
      {.name = "empty and null tags add nothing",
       .query = range + tagsParam("null"),
       .want = spans([](auto&) {})},
      {.name = "empty tag list", .query = range + tagsParam("[]"), .want = spans([](auto&) {})},
      {.name = "error spans", .query = range + "&error=true", .want = spans([](auto& p) {
                                                                // The flag stays unset when the parameter is absent
                                                                // or empty. That differs from false, which asks for
                                                                // the spans without an error.
                                                                p.Error = true;
                                                              })},
      {.name = "the other spans, of one kind",
       .query = range + "&error=false&spanKind=consumer",
       .want = spans([](auto& p) {
         p.Error = false;
         p.Kind = "consumer";
       })},
      {.name = "empty error and spanKind are absent",
       .query = range + "&error=&spanKind=",
       .want = spans([](auto&) {})},
      {.name = "start missing", .query = "end=1", .want = "start param missing in query"},
      {.name = "end malformed",
       .query = "start=1&end=1.5",
       .want = "end param is not in correct timestamp format"},
      {.name = "limit in letters",
       .query = range + "&limit=ten",
       .want = "Limit param is not in correct format"},
      {.name = "limit beyond 64 bits",
       .query = range + "&limit=9223372036854775808",
       .want = "Limit param is not in correct format"},
      {.name = "offset malformed",
       .query = range + "&offset=1e3",
       .want = "Offset param is not in correct format"},
      {.name = "a bad limit is reported before bad tags",
       .query = range + "&limit=x" + tagsParam("{"),
       .want = "Limit param is not in correct format"},
      {.name = "tags as an object",
       .query = range + tagsParam(R"({"key":"k"})"),
       .want = "error in parsing tags "},
      {.name = "tags not JSON",
       .query = range + tagsParam("key=k"),
       .want = "error in parsing tags "},
      {.name = "tag member not text",
       .query = range + tagsParam(R"([{"key":1}])"),
       .want = "error in parsing tags "},
      {.name = "100 tag conditions",
       .query = range + tagsParam(conditionsJson(100, "equals")),
       .want = spans([](auto& p) { p.Tags = conditions(100, "equals"); })},
      {.name = "101 tag conditions",
       .query = range + tagsParam(conditionsJson(101, "equals")),
       .want = "Too many tag conditions"},
      // The count is checked as the list decodes, before any condition's operator is.
      {.name = "101 conditions of an unknown operator are too many",
       .query = range + tagsParam(conditionsJson(101, "like")),
       .want = "Too many tag conditions"},
      {.name = "error in another letter case",
       .query = range + "&error=True",
       .want = "error param is not in correct format"},
      {.name = "error as a number",
       .query = range + "&error=1",
       .want = "error param is not in correct format"},
      {.name = "spanKind as its number",
       .query = range + "&spanKind=2",
       .want = "spanKind param is not in correct format"},
      {.name = "spanKind in another letter case",
       .query = range + "&spanKind=Server",
       .want = "spanKind param is not in correct format"},
      {.name = "bad tags are reported before a bad error",
       .query = range + tagsParam("{") + "&error=yes",
       .want = "error in parsing tags "},
      {.name = "a bad error before a bad spanKind",
       .query = range + "&error=yes&spanKind=x",
       .want = "error param is not in correct format"},
  };
  for (const auto& c : cases) check(c, parseSpanSearchRequest);
}

api_v1::SpanSearchAggregatesParams aggregates(auto change) {
  // The record for the query `calls` below. A step of 60 gives both PT1M and StepSeconds 60, so a
  // case with another step has to set whichever of the two differs.
  api_v1::SpanSearchAggregatesParams p{.GranPeriod = "PT1M",
                                       .Intervals = kIntervals,
                                       .StepSeconds = 60,
                                       .Dimension = "calls",
                                       .AggregationOption = "count"};
  change(p);
  return p;
}

TEST_F(NativeParsers, SpanAggregates) {
  const std::string range = kRange;
  const std::string calls = range + "&step=60&dimension=calls&aggregation_option=count";
  using C = Case<api_v1::SpanSearchAggregatesParams>;
  // The cases fix the order of checks: time range, step, dimension, option, tags, bucket count,
  // then error. The bucket cases span 6,000,060 s, which at a step of 60 makes 100,001 buckets. An
  // option is judged together with its dimension, so the message for p50 names calls as well.
  const C cases[] = {
      {.name = "calls count", .query = calls, .want = aggregates([](auto&) {})},
      {.name = "step 90 and the span conditions",
       .query = range +
                "&step=90&dimension=duration&aggregation_option=p99&service=frontend&operation=op"
                "&minDuration=10&maxDuration=20" +
                tagsParam(R"([{"Key":"k","Value":"v","Operator":"equals"}])"),
       .want = aggregates([](auto& p) {
         p.ServiceName = "frontend";
         p.OperationName = "op";
         p.MinDuration = "10";
         p.MaxDuration = "20";
         p.Tags = {{.Key = "k", .Value = "v", .Operator = "equals"}};
         // GranPeriod stays PT1M, as 90 s holds one whole minute, while StepSeconds keeps the 90.
         p.StepSeconds = 90;
         p.Dimension = "duration";
         p.AggregationOption = "p99";
       })},
      {.name = "step 3600 and below 60",
       .query = range + "&step=3600&dimension=duration&aggregation_option=avg",
       .want = aggregates([](auto& p) {
         // Minutes are not folded into hours: 3600 / 60 gives PT60M, not PT1H.
         p.GranPeriod = "PT60M";
         p.StepSeconds = 3600;
         p.Dimension = "duration";
         p.AggregationOption = "avg";
       })},
      {.name = "step below a minute",
       .query = range + "&step=30&dimension=calls&aggregation_option=rate_per_sec",
       .want = aggregates([](auto& p) {
         // Below a minute the period comes to zero minutes, yet the request is accepted and
         // StepSeconds keeps the 30.
         p.GranPeriod = "PT0M";
         p.StepSeconds = 30;
         p.AggregationOption = "rate_per_sec";
       })},
      {.name = "time errors come first",
       .query = "start=x&end=1",
       .want = "start param is not in correct timestamp format"},
      {.name = "step missing before dimension missing",
       .query = range,
       .want = "step param missing in query"},
      {.name = "step malformed",
       .query = range + "&step=abc&dimension=calls",
       .want = "step param is not in correct format"},
      {.name = "dimension missing",
       .query = range + "&step=60",
       .want = "dimension param missing in query"},
      {.name = "dimension in another letter case",
       .query = range + "&step=60&dimension=Calls&aggregation_option=count",
       .want = "given dimension: Calls is not allowed in query"},
      {.name = "option missing",
       .query = range + "&step=60&dimension=calls",
       .want = "Aggregation Option missing in query params"},
      {.name = "option of the other dimension",
       .query = range + "&step=60&dimension=calls&aggregation_option=p50",
       .want = "given aggregation option: p50 is not allowed with dimension: calls"},
      {.name = "tags after the option",
       .query = calls + tagsParam("[1]"),
       .want = "error in parsing tags "},
      {.name = "101 tag conditions",
       .query = calls + tagsParam(conditionsJson(101, "contains")),
       .want = "Too many tag conditions"},
      // 100,001 one-minute buckets, checked after every other parameter.
      {.name = "too many buckets",
       .query = "start=0&end=6000060000000000&step=60&dimension=calls&aggregation_option=count",
       .want = "Too many buckets"},
      {.name = "tags before the bucket count",
       .query = "start=0&end=6000060000000000&step=60&dimension=calls&aggregation_option=count" +
                tagsParam("[1]"),
       .want = "error in parsing tags "},
      {.name = "error spans of one kind",
       .query = calls + "&error=true&spanKind=internal",
       .want = aggregates([](auto& p) {
         p.Error = true;
         p.Kind = "internal";
       })},
      {.name = "the bucket count before a bad error",
       .query = "start=0&end=6000060000000000&step=60&dimension=calls&aggregation_option=count"
                "&error=no",
       .want = "Too many buckets"},
      {.name = "error not true or false",
       .query = calls + "&error=no",
       .want = "error param is not in correct format"},
      {.name = "spanKind not a kind",
       .query = calls + "&error=false&spanKind=span",
       .want = "spanKind param is not in correct format"},
  };
  for (const auto& c : cases) check(c, parseSearchSpanAggregatesRequest);
}

TEST_F(NativeParsers, ApplicationPercentiles) {
  const std::string range = kRange;
  using C = Case<api_v1::ApplicationPercentileParams>;
  // The origin is the start of the range, so buckets are counted from the request's own start and
  // not from a round clock time.
  const api_v1::ApplicationPercentileParams fiveMinutes{.ServiceName = "fr\"ont",
                                                        .GranOrigin = "2021-01-20T10:00:00Z",
                                                        .GranPeriod = "PT5M",
                                                        .Intervals = kIntervals};
  auto negative = fiveMinutes;
  // -120 s is -2 whole minutes; the parser does not refuse a negative step.
  negative.GranPeriod = "PT-2M";
  // Presence is checked before form: a missing step comes first, then a missing service, and only
  // then a step that cannot be read. So step=abc without a service reports the service. The bucket
  // case again spans 6,000,060 s with a step of 60.
  const C cases[] = {
      {.name = "step 300", .query = range + "&step=300&service=fr%22ont", .want = fiveMinutes},
      {.name = "negative step sent as it is",
       .query = range + "&step=-120&service=fr%22ont",
       .want = negative},
      {.name = "end missing",
       .query = "start=1&step=60&service=s",
       .want = "end param missing in query"},
      {.name = "step missing before service missing",
       .query = range,
       .want = "step param missing in query"},
      {.name = "service missing before step malformed",
       .query = range + "&step=abc",
       .want = "serviceName param missing in query"},
      {.name = "step malformed",
       .query = range + "&step=abc&service=s",
       .want = "step param is not in correct format"},
      {.name = "too many buckets",
       .query = "start=0&end=6000060000000000&step=60&service=s",
       .want = "Too many buckets"},
  };
  for (const auto& c : cases) check(c, parseApplicationPercentileRequest);
}

TEST_F(NativeParsers, TraceWindow) {
  using P = api_v1::SearchTracesParams;
  // A trace lookup may leave the window out: with both bounds absent or empty, Intervals stays
  // empty, and BuildSearchTracesQuery then covers the whole time line. Once either bound is given,
  // both are required. The unrelated parameter `pretty` changes nothing.
  const Case<P> cases[] = {
      {.query = "", .want = P{.TraceId = "4bf9%2F"}},
      {.query = "start=&end=&pretty=1", .want = P{.TraceId = "4bf9%2F"}},
      {.query = kRange, .want = P{.TraceId = "4bf9%2F", .Intervals = kIntervals}},
      // One bound alone is refused with the time parameter's own message for the other.
      {.query = "start=1611136800000000000", .want = "end param missing in query"},
      {.query = "end=1611140400000000000", .want = "start param missing in query"},
      {.query = "start=1.5e18&end=0", .want = "start param is not in correct timestamp format"},
      {.query = "start=0&end=x", .want = "end param is not in correct timestamp format"},
  };
  for (const auto& c : cases) {
    check(c, [](platform::http::Request r) {
      // The cases carry only a query string, so the path variable is added here, on this lambda's
      // own copy of the request. Its %2F must come out as it went in: the parser does not decode
      // the id.
      r.pathVars = {{"traceId", "4bf9%2F"}};
      return parseSearchTracesRequest(r);
    });
  }
}

TEST_F(NativeParsers, MalformedTagsAreLoggedWithTheDecoderError) {
  std::string log;
  platform::log::SetSinkForTest(&log);
  // substr(1) drops the leading &, because the tags are the only parameter of this query.
  auto tags = parseTags("tags", RequestWithQuery(tagsParam(R"({"key":"k"})").substr(1)));
  // The sink points to the local `log`, so it is taken off before the first ASSERT. A failing
  // ASSERT returns from the test at once and would leave the logger with a dangling pointer.
  platform::log::SetSinkForTest(nullptr);
  ASSERT_FALSE(tags.has_value());
  EXPECT_NE(log.find("Error in parsig tags"), std::string::npos) << log;
  // The error text in the cases above is the same for each list that cannot be decoded; the
  // decoder's own reason has to be found in the log, beside the name error.
  EXPECT_NE(log.find(R"("error")"), std::string::npos) << log;
  EXPECT_NE(log.find("cannot decode object into a list"), std::string::npos) << log;
}

TEST(IsListed, ExactMatchOnly) {
  EXPECT_TRUE(IsListed("duration", allowedDimensions));
  EXPECT_FALSE(IsListed("Duration", allowedDimensions));
  // With an empty list nothing matches, not even the empty name.
  EXPECT_FALSE(IsListed("", {}));
  EXPECT_TRUE(IsListed("rate_per_sec", allowedAggregations.at("calls")));
  // The list depends on the dimension: avg is accepted for duration but not for calls.
  EXPECT_FALSE(IsListed("avg", allowedAggregations.at("calls")));
}

}  // namespace
}  // namespace api_v1
