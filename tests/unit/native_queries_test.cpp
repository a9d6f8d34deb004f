// The native queries of trace lookup, span search, span aggregates and application percentiles:
// the exact bodies Druid receives (member order included), and the reshaping of the
// span-aggregates reply.
#include <gtest/gtest.h>

#include <string>

#include "api_v1/native_bodies.h"
#include "api_v1/native_reshape.h"
#include "api_v1/span_filters.h"
#include "druid/client.h"
#include "support/filter_json.h"

namespace api_v1 {
namespace {

using platform::json::Encode;

using testsupport::andOf;
using testsupport::kQ;
using testsupport::sel;

// Takes the query by value, so setup() changes a copy and the caller can encode the same query
// again with another indent. An indent of 0 gives the compact text. An encoding error makes
// value() throw, which fails the test.
template <class Q>
std::string body(Q q, int indent = 0) {
  q.setup();  // as the client does before encoding
  return q.encode(indent).value();
}

TEST(SearchTracesQuery, Body) {
  // The id holds a quote and a backslash, so the body shows that values are JSON-escaped: ab"c\d
  // becomes ab\"c\\d. With no Intervals given, the query covers the whole time line.
  auto q = BuildSearchTracesQuery("spans", {.TraceId = R"(ab"c\d)"});
  EXPECT_EQ(
      body(q),
      R"({"queryType":"scan","dataSource":"spans","filter":{"type":"selector","dimension":"TraceId","value":"ab\"c\\d",)" +
          kQ +
          R"(},"intervals":["-146136543-09-08T08:23:32.096Z/146140482-04-24T15:36:27.903Z"],"columns":["__time","SpanId","TraceId","ServiceName","Name","Kind","DurationNano","TagsKeys","TagsValues","References"],"batchSize":20480,"order":"none","resultFormat":"compactedList"})");
  // Indenting changes white space only: the members, their order and the escapes are those of the
  // compact body above.
  EXPECT_EQ(body(q, 2), R"({
  "queryType": "scan",
  "dataSource": "spans",
  "filter": {
    "type": "selector",
    "dimension": "TraceId",
    "value": "ab\"c\\d",
    "query": {
      "type": "",
      "value": null
    }
  },
  "intervals": [
    "-146136543-09-08T08:23:32.096Z/146140482-04-24T15:36:27.903Z"
  ],
  "columns": [
    "__time",
    "SpanId",
    "TraceId",
    "ServiceName",
    "Name",
    "Kind",
    "DurationNano",
    "TagsKeys",
    "TagsValues",
    "References"
  ],
  "batchSize": 20480,
  "order": "none",
  "resultFormat": "compactedList"
})");
}

// A window replaces only the whole time line; every other member stays as it was.
TEST(SearchTracesQuery, WindowIsTheOneInterval) {
  // One bound is in UTC, the other has half a second and an offset: the text must reach the body
  // as it was given, neither normalized nor converted.
  const std::string window = "2021-01-20T10:00:00Z/2021-01-20T11:00:00.5+05:30";
  auto windowed = body(BuildSearchTracesQuery("spans", {.TraceId = "t1", .Intervals = window}));
  auto whole = body(BuildSearchTracesQuery("spans", {.TraceId = "t1"}));
  EXPECT_EQ(
      windowed,
      R"({"queryType":"scan","dataSource":"spans","filter":{"type":"selector","dimension":"TraceId","value":"t1",)" +
          kQ + R"(},"intervals":[")" + window +
          R"("],"columns":["__time","SpanId","TraceId","ServiceName","Name","Kind","DurationNano","TagsKeys","TagsValues","References"],"batchSize":20480,"order":"none","resultFormat":"compactedList"})");
  const std::string allTime = "-146136543-09-08T08:23:32.096Z/146140482-04-24T15:36:27.903Z";
  // The replacement edits `windowed` in place, so it comes after the check of the full text. Were
  // the window not in the body, find() would return npos and replace() would throw
  // std::out_of_range.
  EXPECT_EQ(windowed.replace(windowed.find(window), window.size(), allTime), whole);
}

// The search that the cases start from has a range and a limit but no condition, so a filter in a
// body can come only from what a case adds.
api_v1::SpanSearchParams searchParams() {
  api_v1::SpanSearchParams p;
  p.Intervals = "2021-01-20T10:00:00Z/2021-01-20T11:00:00Z";
  p.Limit = 100;
  return p;
}

TEST(SearchSpansQuery, Bodies) {
  // The expected body is cut where the filter goes, between the data source and the intervals. The
  // pieces also join without one, so head + tail is the whole body of a search with no condition.
  const std::string head = R"({"queryType":"scan","dataSource":"spans",)";
  const std::string tail =
      R"("intervals":["2021-01-20T10:00:00Z/2021-01-20T11:00:00Z"],"columns":["__time","SpanId","TraceId","ServiceName","Name","Kind","DurationNano","TagsKeys","TagsValues"],"limit":100,"batchSize":20480,"order":"descending","resultFormat":"compactedList"})";
  // The duration arrives as text and is sent as text. The numeric ordering makes Druid compare it
  // as a number; in text order "9" would come after "1000000".
  const std::string bound =
      R"({"type":"bound","dimension":"DurationNano","lower":"1000000","ordering":"numeric",)" + kQ +
      "}";
  // A contains tag turns into two conditions: a case-insensitive search in the tag values, then an
  // exact match of the key. The search filter has a `query` member of its own, so kQ is not added
  // to it.
  const std::string contains = andOf(
      R"({"type":"search","dimension":"TagsValues","query":{"type":"insensitive_contains","value":"err"}})",
      sel("TagsKeys", "http.url"));

  struct Case {
    const char* name;
    api_v1::SpanSearchParams params;
    std::string want;
  };
  auto with = [](auto change) {
    auto p = searchParams();
    change(p);
    return p;
  };
  const Case cases[] = {
      {.name = "no condition: no filter member", .params = searchParams(), .want = head + tail},
      {.name = "one condition is sent unwrapped",
       .params = with([](auto& p) { p.ServiceName = "frontend"; }),
       .want = head + R"("filter":)" + sel("ServiceName", "frontend") + "," + tail},
      {.name = "service, operation and minDuration nest to the left",
       .params = with([](auto& p) {
         // Conditions fold to the left in a fixed order: service AND operation first, then that
         // pair AND the duration bound. A flat list of three fields would select the same spans
         // but fail here, as the text is compared.
         p.ServiceName = "frontend";
         p.OperationName = "GET /";
         p.MinDuration = "1000000";
       }),
       .want = head + R"("filter":)" +
               andOf(andOf(sel("ServiceName", "frontend"), sel("Name", "GET /")), bound) + "," +
               tail},
      {.name = "equals and contains tags, in request order",
       .params = with([](auto& p) {
         // An equals tag is one selector on Tags, with key and value joined by a colon. Colons
         // inside them are not escaped, so key a:b with value c:d gives a:b:c:d.
         p.Tags = {{.Key = "a:b", .Value = "c:d", .Operator = "equals"},
                   {.Key = "http.url", .Value = "err", .Operator = "contains"}};
       }),
       .want = head + R"("filter":)" + andOf(sel("Tags", "a:b:c:d"), contains) + "," + tail},
      {.name = "zero limit is left out, offset sent, negative limit sent unchanged",
       .params = with([](auto& p) {
         // A limit of 0 drops the member, so this body cannot reuse `tail`, which holds limit 100.
         // The offset stands where the limit was.
         p.Limit = 0;
         p.Offset = 20;
       }),
       .want =
           head +
           R"("intervals":["2021-01-20T10:00:00Z/2021-01-20T11:00:00Z"],"columns":["__time","SpanId","TraceId","ServiceName","Name","Kind","DurationNano","TagsKeys","TagsValues"],"offset":20,"batchSize":20480,"order":"descending","resultFormat":"compactedList"})"},
      {.name = "negative limit sent unchanged",
       .params = with([](auto& p) { p.Limit = -5; }),
       .want =
           head +
           R"("intervals":["2021-01-20T10:00:00Z/2021-01-20T11:00:00Z"],"columns":["__time","SpanId","TraceId","ServiceName","Name","Kind","DurationNano","TagsKeys","TagsValues"],"limit":-5,"batchSize":20480,"order":"descending","resultFormat":"compactedList"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = BuildSearchSpansQuery("spans", c.params);
    ASSERT_TRUE(q.has_value()) << q.error().message;
    EXPECT_EQ(body(*q), c.want);
  }
}

// Each tag condition nests the filter a level deeper, and the indented form indents each line by
// its depth: a body whose indented form would pass the limit is the compact text instead.
TEST(SearchSpansQuery, BodyTooLongToIndentIsSentCompact) {
  // Returns the query already set up, as the encode calls below run on it directly and not through
  // body(). Equals tags are its only conditions.
  auto withTags = [](int count) {
    auto p = searchParams();
    for (int i = 0; i < count; ++i) {
      p.Tags.push_back({.Key = "k" + std::to_string(i), .Value = "v", .Operator = "equals"});
    }
    auto q = BuildSearchSpansQuery("spans", p).value();
    q.setup();
    return q;
  };
  constexpr size_t kLimit = druid::kMaxIndentedBodyBytes;
  // The most conditions whose indented body still fits.
  int most = 0;
  while (withTags(most + 1).encode(2).value().size() <= kLimit) ++most;
  // Makes sure the search above found a real turning point. With a very small limit it would stop
  // at or near 0 tags, and the cases for bodies that fit would prove little.
  ASSERT_GT(most, 5);
  struct Case {
    int tags;
    int indent;
    bool wantIndented;
  };
  // The cases `most` and `most + 1` pin the switch to exactly one condition. With indent 0 the
  // indented form is not asked for, so `indented` is false there for another reason than length.
  const Case cases[] = {
      {0, 2, true}, {most, 2, true}, {most + 1, 2, false}, {100, 2, false}, {100, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tags);
    const auto q = withTags(c.tags);
    auto got = q.encodeBody(c.indent, kLimit);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->indented, c.wantIndented);
    EXPECT_EQ(got->text, q.encode(c.wantIndented ? 2 : 0).value());
  }
  // The square: 100 conditions take over 20 times the limit indented, under it compact.
  const auto hundred = withTags(100);
  // Each nesting level moves the text in by 4 spaces: one step for the `fields` list and one for
  // the object in it. A lone condition has its members at 4 spaces; the innermost of 100 sits
  // under 99 levels, at 4 + 99 * 4 = 400. The indentation thus grows with the square of the count,
  // while the compact text grows only in step with it.
  EXPECT_GT(hundred.encode(2).value().size(), 20 * kLimit);
  EXPECT_LT(hundred.encode(0).value().size(), kLimit);
}

TEST(SpanFilters, UnsupportedTagOperatorFailsWholeFilter) {
  struct Case {
    std::vector<api_v1::TagQuery> tags;
    std::string want;
  };
  // Operators are matched in exact case, so Equals is refused although equals is known. In the
  // second case the first tag is valid, yet the whole build fails; the empty operator leaves two
  // spaces in the message.
  const Case cases[] = {
      {.tags = {{.Key = "k", .Value = "v", .Operator = "Equals"}},
       .want = "Tag Operator Equals not supported"},
      {.tags = {{.Key = "k", .Value = "v", .Operator = "equals"},
                {.Key = "k", .Value = "v", .Operator = ""}},
       .want = "Tag Operator  not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto p = searchParams();
    p.ServiceName = "frontend";
    p.Tags = c.tags;
    auto spans = BuildSearchSpansQuery("spans", p);
    ASSERT_FALSE(spans.has_value());
    EXPECT_EQ(spans.error().message, c.want);

    api_v1::SpanSearchAggregatesParams a;
    // Calls with count is an allowed pair, so the tags are the only thing here that makes this
    // builder fail.
    a.Dimension = "calls";
    a.AggregationOption = "count";
    a.Tags = c.tags;
    auto aggregates = BuildSearchSpansAggregateQuery("spans", a);
    ASSERT_FALSE(aggregates.has_value());
    EXPECT_EQ(aggregates.error().message, c.want);
  }
}

TEST(SpanFilters, AggregatesUseTheSameRules) {
  api_v1::SpanSearchAggregatesParams a;
  a.ServiceName = "frontend";
  a.OperationName = "GET /";
  a.MaxDuration = "5000";
  a.Tags = {{.Key = "http.url", .Value = "err", .Operator = "contains"}};
  auto s = searchParams();
  s.ServiceName = a.ServiceName;
  s.OperationName = a.OperationName;
  s.MaxDuration = a.MaxDuration;
  s.Tags = a.Tags;
  auto fromAggregates = buildFiltersForSpansAggregates(a);
  auto fromSearch = buildFilters(s);
  ASSERT_TRUE(fromAggregates.has_value() && fromSearch.has_value());
  EXPECT_EQ(Encode(*fromAggregates), Encode(*fromSearch));
  // Equality alone would also hold if both builders dropped the maximum duration; this shows that
  // the bound is there.
  EXPECT_NE(Encode(*fromAggregates).find(R"("upper":"5000")"), std::string::npos);
}

TEST(SearchSpansAggregateQuery, BodyOfEachOption) {
  const std::string head =
      R"({"queryType":"timeseries","dataSource":"spans","granularity":{"type":"period","period":"PT1M"},"filter":)" +
      sel("ServiceName", "frontend") + ",";
  const std::string tail = R"("intervals":["2021-01-20T10:00:00Z/2021-01-20T11:00:00Z"]})";
  // A percentile takes two steps: the sketch is aggregated under quantile_agg, then a
  // post-aggregation reads it by that name and writes the quantile as `value`, the name that the
  // count and the mean use too.
  const std::string sketch =
      R"("aggregations":[{"type":"quantilesDoublesSketch","name":"quantile_agg","fieldName":"QuantileDuration"}],)";
  auto quantile = [](const char* fraction) {
    return std::string(
               R"("postAggregations":[{"type":"quantilesDoublesSketchToQuantile","name":"value","field":{"type":"fieldAccess","fieldName":"quantile_agg"},"fraction":)") +
           fraction + "}],";
  };
  // Also the body for rate_per_sec: Druid only counts, and ReshapeSpansAggregate divides by the
  // step afterwards.
  const std::string count = R"("aggregations":[{"type":"count","name":"value"}],)";

  struct Case {
    const char* dimension;
    const char* option;
    std::string want;
  };
  const Case cases[] = {
      {.dimension = "duration", .option = "p50", .want = head + sketch + quantile("0.5") + tail},
      {.dimension = "duration", .option = "p90", .want = head + sketch + quantile("0.9") + tail},
      {.dimension = "duration", .option = "p99", .want = head + sketch + quantile("0.99") + tail},
      {.dimension = "duration",
       .option = "avg",
       .want =
           head +
           R"("aggregations":[{"type":"doubleMean","name":"value","fieldName":"DurationNano"}],)" +
           tail},
      {.dimension = "calls", .option = "count", .want = head + count + tail},
      {.dimension = "calls", .option = "rate_per_sec", .want = head + count + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dimension) + "/" + c.option);
    api_v1::SpanSearchAggregatesParams p;
    p.ServiceName = "frontend";
    p.GranPeriod = "PT1M";
    p.Intervals = "2021-01-20T10:00:00Z/2021-01-20T11:00:00Z";
    // The step has no place in the body; the bucket width goes out as GranPeriod.
    p.StepSeconds = 60;
    p.Dimension = c.dimension;
    p.AggregationOption = c.option;
    auto q = BuildSearchSpansAggregateQuery("spans", p);
    ASSERT_TRUE(q.has_value()) << q.error().message;
    EXPECT_EQ(body(*q), c.want);
  }
}

TEST(SearchSpansAggregateQuery, NoConditionAndRefusedPair) {
  api_v1::SpanSearchAggregatesParams p;
  p.GranPeriod = "PT0M";  // sent unchanged
  // Not a real interval, which shows that the builder copies the text without parsing it.
  p.Intervals = "a/b";
  p.Dimension = "calls";
  p.AggregationOption = "count";
  auto q = BuildSearchSpansAggregateQuery("spans", p);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(
      body(*q),
      R"({"queryType":"timeseries","dataSource":"spans","granularity":{"type":"period","period":"PT0M"},"aggregations":[{"type":"count","name":"value"}],"intervals":["a/b"]})");

  // Only the option changes. The pair is refused by the builder itself, with both names in the
  // message.
  p.AggregationOption = "p50";
  auto refused = BuildSearchSpansAggregateQuery("spans", p);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "given aggregation option: p50 is not allowed with dimension: calls");
}

TEST(ApplicationPercentilesQuery, Body) {
  api_v1::ApplicationPercentileParams p;
  p.ServiceName = R"(fr"ont<)";
  p.GranOrigin = "2021-01-20T12:00:00+02:00";
  p.SetGranPeriod(300);
  p.Intervals = "2021-01-20T12:00:00+02:00/2021-01-20T13:00:00+02:00";
  auto q = BuildApplicationPercentilesQuery("spans", p);
  // The Kind condition comes first although no parameter set here asks for it. The two fractions
  // go into one post-aggregation, which yields a list under final_quantile rather than a single
  // number.
  EXPECT_EQ(
      body(q),
      R"({"queryType":"timeseries","dataSource":"spans","granularity":{"type":"period","period":"PT5M","origin":"2021-01-20T12:00:00+02:00"},"filter":)" +
          andOf(sel("Kind", "2"), sel("ServiceName", R"(fr\"ont\u003c)")) +
          R"(,"aggregations":[{"type":"quantilesDoublesSketch","name":"quantile_agg","fieldName":"QuantileDuration"}],"postAggregations":[{"type":"quantilesDoublesSketchToQuantiles","name":"final_quantile","field":{"type":"fieldAccess","fieldName":"quantile_agg"},"fractions":[0.5,0.99]}],"intervals":["2021-01-20T12:00:00+02:00/2021-01-20T13:00:00+02:00"]})");
  EXPECT_EQ(body(q, 2), R"({
  "queryType": "timeseries",
  "dataSource": "spans",
  "granularity": {
    "type": "period",
    "period": "PT5M",
    "origin": "2021-01-20T12:00:00+02:00"
  },
  "filter": {
    "type": "and",
    "fields": [
      {
        "type": "selector",
        "dimension": "Kind",
        "value": "2",
        "query": {
          "type": "",
          "value": null
        }
      },
      {
        "type": "selector",
        "dimension": "ServiceName",
        "value": "fr\"ont\u003c",
        "query": {
          "type": "",
          "value": null
        }
      }
    ],
    "query": {
      "type": "",
      "value": null
    }
  },
  "aggregations": [
    {
      "type": "quantilesDoublesSketch",
      "name": "quantile_agg",
      "fieldName": "QuantileDuration"
    }
  ],
  "postAggregations": [
    {
      "type": "quantilesDoublesSketchToQuantiles",
      "name": "final_quantile",
      "field": {
        "type": "fieldAccess",
        "fieldName": "quantile_agg"
      },
      "fractions": [
        0.5,
        0.99
      ]
    }
  ],
  "intervals": [
    "2021-01-20T12:00:00+02:00/2021-01-20T13:00:00+02:00"
  ]
})");
}

TEST(ApplicationPercentileParams, SetGranPeriodInWholeMinutes) {
  struct Case {
    int64_t step;
    const char* want;
  };
  // The step is divided by 60 in whole numbers, dropping the remainder: 90 gives 1 and 30 gives 0.
  // A negative step keeps its sign.
  const Case cases[] = {{.step = 300, .want = "PT5M"},
                        {.step = 90, .want = "PT1M"},
                        {.step = 30, .want = "PT0M"},
                        {.step = -120, .want = "PT-2M"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    api_v1::ApplicationPercentileParams p;
    p.SetGranPeriod(c.step);
    EXPECT_EQ(p.GranPeriod, c.want);
  }
}

TEST(ReshapeSpansAggregate, Buckets) {
  struct Case {
    const char* name;
    const char* option;
    int64_t step;
    const char* reply;
    const char* want;
  };
  // Values pass through 32-bit floats, which shows in the digits: 120 / 90 prints as 1.3333334.
  // 16777217 is 2^24 + 1, which such a float cannot hold, so it becomes 16777216; as a step this
  // makes 16777216 / 16777217 exactly 1. With step 0, 120 / 0 is infinite and 0 / 0 is NaN; JSON
  // has neither, so both become null. Timestamps come out as nanoseconds since the epoch:
  // 12:00+02:00 is 10:00Z, or 1611136800 s.
  const Case cases[] = {
      {.name = "count, in reply order; an offset timestamp is taken as its instant",
       .option = "count",
       .step = 60,
       .reply = R"([{"timestamp":"2021-01-20T10:01:00.000Z","result":{"value":120}},
                    {"timestamp":"2021-01-20T12:00:00+02:00","result":{"value":3}},
                    {"timestamp":"2021-01-20T10:00:00.123456789Z","result":{"value":0}}])",
       .want =
           R"([{"timestamp":1611136860000000000,"value":120},{"timestamp":1611136800000000000,"value":3},{"timestamp":1611136800123456789,"value":0}])"},
      {.name = "rate per second divides in 32-bit floats",
       .option = "rate_per_sec",
       .step = 90,
       .reply = R"([{"timestamp":"2021-01-20T10:00:00Z","result":{"value":120}}])",
       .want = R"([{"timestamp":1611136800000000000,"value":1.3333334}])"},
      {.name = "the step is converted to a 32-bit float before dividing",
       .option = "rate_per_sec",
       .step = 16777217,
       .reply = R"([{"timestamp":"2021-01-20T10:00:00Z","result":{"value":16777216}}])",
       .want = R"([{"timestamp":1611136800000000000,"value":1}])"},
      {.name = "rate per second with step 60",
       .option = "rate_per_sec",
       .step = 60,
       .reply = R"([{"timestamp":"2021-01-20T10:00:00Z","result":{"value":120}}])",
       .want = R"([{"timestamp":1611136800000000000,"value":2}])"},
      {.name = "a zero step has no finite rate: null",
       .option = "rate_per_sec",
       .step = 0,
       .reply =
           R"([{"timestamp":"2021-01-20T10:00:00Z","result":{"value":120}},{"timestamp":"2021-01-20T10:01:00Z","result":{"value":0}}])",
       .want =
           R"([{"timestamp":1611136800000000000,"value":null},{"timestamp":1611136860000000000,"value":null}])"},
      {.name = "an empty sketch's NaN quantile is written as null",
       .option = "p99",
       .step = 60,
       .reply =
           R"([{"timestamp":"2021-01-20T10:00:00Z","result":{"quantile_agg":12,"value":1234.5}},
                    {"timestamp":"2021-01-20T10:01:00Z","result":{"quantile_agg":0,"value":"NaN"}}])",
       .want =
           R"([{"timestamp":1611136800000000000,"value":1234.5},{"timestamp":1611136860000000000,"value":null}])"},
      {.name = "counts above 2^24 lose precision as 32-bit floats; null keeps zero",
       .option = "count",
       .step = 60,
       .reply =
           R"([{"timestamp":"2021-01-20T10:00:00Z","result":{"value":16777217}},{"timestamp":"2021-01-20T10:01:00Z","result":{"value":null}}])",
       .want =
           R"([{"timestamp":1611136800000000000,"value":16777216},{"timestamp":1611136860000000000,"value":0}])"},
      {.name = "no bucket gives an absent list",
       .option = "count",
       .step = 60,
       .reply = "[]",
       .want = "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_v1::SpanSearchAggregatesParams p;
    // No dimension is set: the option alone decides whether the value is divided by the step.
    p.AggregationOption = c.option;
    p.StepSeconds = c.step;
    auto items = ReshapeSpansAggregate(c.reply, p);
    ASSERT_TRUE(items.has_value()) << items.error().message;
    // Comparing encoded text covers the number format too, and tells an absent list (null) from an
    // empty one ([]).
    EXPECT_EQ(Encode(*items), c.want);
  }
}

TEST(ReshapeSpansAggregate, UndecodableReplies) {
  // In turn: an object where a list is expected, text that is not a number, a number beyond the
  // largest 32-bit float (about 3.4e38), a fractional quantile_agg, and a timestamp that cannot be
  // read. The fourth fails even though the option is count, which takes its result from `value`.
  const char* replies[] = {
      R"({"timestamp":"2021-01-20T10:00:00Z"})",
      R"([{"timestamp":"2021-01-20T10:00:00Z","result":{"value":"abc"}}])",
      R"([{"timestamp":"2021-01-20T10:00:00Z","result":{"value":1e39}}])",
      R"([{"timestamp":"2021-01-20T10:00:00Z","result":{"value":1,"quantile_agg":1.5}}])",
      R"([{"timestamp":"yesterday","result":{"value":1}}])",
  };
  for (const char* reply : replies) {
    SCOPED_TRACE(reply);
    api_v1::SpanSearchAggregatesParams p;
    p.AggregationOption = "count";
    EXPECT_FALSE(ReshapeSpansAggregate(reply, p).has_value());
  }
}

}  // namespace
}  // namespace api_v1
