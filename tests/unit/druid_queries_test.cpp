// The scan and timeseries query records: the bodies they are written as, and how their replies
// decode (and are written back, since trace lookup, span search and percentiles pass them on).
#include <gtest/gtest.h>

#include <string>

#include "druid/queries.h"

namespace druid {
namespace {

using platform::json::Encode;

// Checks both directions of the query records. For requests, a record is filled in, setup() is
// called to fix the members that its kind dictates, and encode() writes the body, compact for 0
// and indented for 2. For replies, a decoder turns the body into records, which are encoded again
// and compared as text, so one comparison covers reading and writing. The final test feeds
// unusable bodies to both decoders.
TEST(QueryScan, SetupFixesKindAndOmitsEmptyMembers) {
  QueryScan q;
  q.QueryType = "select";   // replaced by setup
  q.ResultFormat = "list";  // replaced by setup
  q.DataSource = "spans";
  q.Intervals = {"2021-01-01T00:00:00Z/2021-01-02T00:00:00Z"};
  // Has to come after the assignments and before encode(): it overwrites "select" with "scan" and
  // "list" with "compactedList", whatever the caller put there.
  q.setup();
  // An unset order is still written as "", unlike the unset filter, columns, limit, offset,
  // batchSize and context, which vanish from the body.
  EXPECT_EQ(
      q.encode(0).value(),
      R"({"queryType":"scan","dataSource":"spans","intervals":["2021-01-01T00:00:00Z/2021-01-02T00:00:00Z"],"order":"","resultFormat":"compactedList"})");
}

TEST(QueryScan, WritesEveryMemberInOrder) {
  QueryScan q;
  q.DataSource = "spans";
  q.Filter = FilterSelector("TraceId", "t");
  q.Intervals = {"a/b"};
  q.Columns = {"__time", "TraceId"};
  // A negative limit is neither clamped nor treated as unset; it reaches the body as -5.
  q.Limit = -5;
  q.Offset = 3;
  q.BatchSize = 20480;
  q.Order = "descending";
  // Context keys are written in sorted order, so priority precedes timeout although it is given
  // second, and the double 1000.0 is written as 1000.
  q.Context = {{"timeout", 1000.0}, {"priority", "high"}};
  q.setup();
  EXPECT_EQ(
      q.encode(0).value(),
      R"({"queryType":"scan","dataSource":"spans","filter":{"type":"selector","dimension":"TraceId","value":"t","query":{"type":"","value":null}},"intervals":["a/b"],"columns":["__time","TraceId"],"limit":-5,"offset":3,"batchSize":20480,"order":"descending","resultFormat":"compactedList","context":{"priority":"high","timeout":1000}})");
}

TEST(QueryTimeseries, WritesWithoutFilterAndPostAggregations) {
  QueryTimeseries q;
  // Replaced by setup() with "timeseries", as the expected body shows.
  q.QueryType = "groupBy";
  q.DataSource = "spans";
  q.Granularity = GranPeriod{.Type = "period", .Period = "PT1M"};
  q.Aggregations = {AggCount("value")};
  q.Intervals = {"a/b"};
  q.setup();
  EXPECT_EQ(
      q.encode(0).value(),
      R"({"queryType":"timeseries","dataSource":"spans","granularity":{"type":"period","period":"PT1M"},"aggregations":[{"type":"count","name":"value"}],"intervals":["a/b"]})");
  // Indentation changes whitespace alone: two spaces per level, one space after a colon and no
  // newline at the end. The raw string is compared byte for byte, so its lines must keep their
  // exact indentation here.
  EXPECT_EQ(q.encode(2).value(), R"({
  "queryType": "timeseries",
  "dataSource": "spans",
  "granularity": {
    "type": "period",
    "period": "PT1M"
  },
  "aggregations": [
    {
      "type": "count",
      "name": "value"
    }
  ],
  "intervals": [
    "a/b"
  ]
})");
}

TEST(GranPeriod, WritesZoneAndOriginOnlyWhenSet) {
  EXPECT_EQ(Encode(GranPeriod{.Type = "period", .Period = "PT5M"}),
            R"({"type":"period","period":"PT5M"})");
  // The origin is copied as text: its +02:00 offset is not converted to UTC, even with the zone
  // set to UTC.
  EXPECT_EQ(
      Encode(GranPeriod{.Type = "period",
                        .Period = "PT5M",
                        .TimeZone = "UTC",
                        .Origin = "2021-01-20T12:00:00+02:00"}),
      R"({"type":"period","period":"PT5M","timeZone":"UTC","origin":"2021-01-20T12:00:00+02:00"})");
}

// Encoding the decoded records exposes what decoding kept, dropped or changed, without looking at
// the fields one by one.
TEST(QueryScanReply, DecodesBatchesAndWritesRowsBack) {
  struct Case {
    const char* name;
    const char* body;
    std::string written;  // the decoded records written back compactly
  };
  // Numbers pass through a double: 9007199254740993 is 2^53 + 1, which a double cannot hold, so it
  // comes back as 9007199254740992. Exponent form is kept for 1e21, and -0 loses its sign. A null
  // or absent segmentId becomes "", but lists keep null apart from empty: a missing columns list
  // is written as null, while [] stays [].
  const Case cases[] = {
      {.name = "several batches stay apart, in reply order",
       .body =
           R"([{"segmentId":"s1","columns":["__time","TraceId"],"events":[[1610000000000,"t1"]]},
                   {"segmentId":"s2","columns":["__time","TraceId"],"events":[[1610000000001,"t2"],[1610000000002,"t3"]]}])",
       .written =
           R"([{"segmentId":"s1","columns":["__time","TraceId"],"events":[[1610000000000,"t1"]]},{"segmentId":"s2","columns":["__time","TraceId"],"events":[[1610000000001,"t2"],[1610000000002,"t3"]]}])"},
      {.name = "numbers travel as doubles: above 2^53 they come back rounded",
       .body =
           R"([{"segmentId":"s","columns":["n"],"events":[[9007199254740993],[12345678901234567890],[2.50],[1e21],[-0]]}])",
       .written =
           R"([{"segmentId":"s","columns":["n"],"events":[[9007199254740992],[12345678901234567000],[2.5],[1e+21],[0]]}])"},
      {.name = "multi-value cells: array, single text, null; extra keys ignored",
       .body =
           R"([{"segmentId":"s","columns":["TagsKeys"],"events":[[["a","b"]],["c"],[null],[[]]],"extra":1}])",
       .written =
           R"([{"segmentId":"s","columns":["TagsKeys"],"events":[[["a","b"]],["c"],[null],[[]]]}])"},
      {.name = "time-ordered batches have a null segment id",
       .body = R"([{"segmentId":null,"columns":["__time"],"events":[[1]]}])",
       .written = R"([{"segmentId":"","columns":["__time"],"events":[[1]]}])"},
      {.name = "empty list", .body = "[]", .written = "[]"},
      {.name = "absent and null lists stay null",
       .body = R"([{"segmentId":"s","events":[null,[1],null]},{"columns":null,"events":null}])",
       .written =
           R"([{"segmentId":"s","columns":null,"events":[null,[1],null]},{"segmentId":"","columns":null,"events":null}])"},
      {.name = "a null reply stays null", .body = "null", .written = "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = DecodeScanReply(c.body);
    // Guards the dereference below; a failure ends the whole test, so later cases do not run.
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(Encode(*decoded), c.written);
  }
}

// Result keys come back sorted by byte value, not in reply order: "Zeta" moves ahead of
// "final_quantile" because uppercase letters sort before lowercase ones. "NaN" arrives as a JSON
// string and stays one.
TEST(QueryTimeseriesReply, DecodesBucketsWithResultKeysInByteOrder) {
  auto decoded = DecodeTimeseriesReply(R"([
    {"timestamp":"2021-01-20T10:00:00.000Z","result":{"quantile_agg":12,"final_quantile":[100.5,2000],"Zeta":1}},
    {"timestamp":"2021-01-20T10:05:00.000Z","result":{"quantile_agg":0,"final_quantile":["NaN","NaN"]}}])");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(
      Encode(*decoded),
      R"([{"timestamp":"2021-01-20T10:00:00.000Z","result":{"Zeta":1,"final_quantile":[100.5,2000],"quantile_agg":12}},{"timestamp":"2021-01-20T10:05:00.000Z","result":{"final_quantile":["NaN","NaN"],"quantile_agg":0}}])");
}

TEST(QueryTimeseriesReply, AbsentResultsStayNull) {
  struct Case {
    const char* body;
    const char* written;
  };
  // A null result and a missing one decode alike, and both are written as an explicit null.
  const Case cases[] = {
      {R"([{"timestamp":"t","result":null},{"timestamp":"u"}])",
       R"([{"timestamp":"t","result":null},{"timestamp":"u","result":null}])"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto decoded = DecodeTimeseriesReply(c.body);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(Encode(*decoded), c.written);
  }
}

TEST(QueryReplies, UndecodableBodyFails) {
  // Two flags are needed because the same body goes to both decoders and may suit just one of
  // them.
  struct Case {
    const char* body;
    bool scanFails;
    bool timeseriesFails;
  };
  // Unknown keys are ignored, so a scan batch with a numeric segmentId fails the scan decoder yet
  // passes as a timeseries bucket without its members. In the same way, an array as result fails
  // the timeseries decoder alone. An event row must be an array, not an object. An empty body is
  // an error, unlike the body "null", which decodes.
  const Case cases[] = {
      {.body = R"({"error":"Unknown exception"})", .scanFails = true, .timeseriesFails = true},
      {.body = R"([{"segmentId":"s","columns":["a"],"events":[[1]]})",  // cut short
       .scanFails = true,
       .timeseriesFails = true},
      {.body = "", .scanFails = true, .timeseriesFails = true},
      {.body = R"([{"segmentId":7}])", .scanFails = true, .timeseriesFails = false},
      {.body = R"([{"events":[{"__time":1}]}])", .scanFails = true, .timeseriesFails = false},
      {.body = R"([{"timestamp":"t","result":[1]}])", .scanFails = false, .timeseriesFails = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(!DecodeScanReply(c.body).has_value(), c.scanFails);
    EXPECT_EQ(!DecodeTimeseriesReply(c.body).has_value(), c.timeseriesFails);
  }
}

}  // namespace
}  // namespace druid
