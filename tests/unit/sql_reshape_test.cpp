// Reshaping of the broker's SQL replies: the header row is dropped, the computed members are
// filled, and the rows are written back as the API records (checked through the one writer,
// so that key names, order and omission are covered too).
#include "api_v1/sql_reshape.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace api_v1;
using platform::json::Encode;

// Every case feeds a reply body to one of the reshape functions, which return either records or an
// error. Here rows are arrays and the first cell is taken; in the other functions rows are objects
// matched by column name. Some functions also take a length in seconds, which serves only as the
// divisor of the rates. Successful results are mostly compared as encoded text, and failures by
// their message or just by having one.
TEST(SqlReshape, FirstColumnOfArrayRows) {
  auto got = ReshapeFirstColumn(
      R"([["ServiceName"],["frontend"],[null],[],["driver","ignored"],["o'brien"]])");
  ASSERT_TRUE(got) << got.error().message;
  // A null cell and a row without elements both become an empty text.
  EXPECT_THAT(*got, testing::ElementsAre("frontend", "", "", "driver", "o'brien"));
}

TEST(SqlReshape, NoDataRowsGiveAnEmptyList) {
  struct Case {
    const char* name;
    const char* body;
  };
  // A reply may lack even the header row, so dropping the first row must not assume that there is
  // one. These bodies are successes with no rows, unlike the empty body in the failure test below.
  const Case cases[] = {
      {.name = "header row only", .body = R"([{"time":null,"count":null}])"},
      {.name = "not even a header row", .body = "[]"},
      {.name = "null", .body = "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto usage = ReshapeUsage(c.body);
    ASSERT_TRUE(usage) << usage.error().message;
    EXPECT_EQ(Encode(*usage), "[]");
    auto services = ReshapeServices(c.body, 600);
    ASSERT_TRUE(services) << services.error().message;
    EXPECT_EQ(Encode(*services), "[]");
  }
  auto names = ReshapeFirstColumn("[]");
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
  // A header row alone must not come back as a name.
  names = ReshapeFirstColumn(R"([["Name"]])");
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
}

TEST(SqlReshape, RowsAsTheApiWritesThem) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  // A failed result becomes a text starting with "error: ", so the row fails on a readable
  // mismatch and a result without a value is never dereferenced.
  auto encoded = [](const auto& result) {
    return result ? Encode(*result) : "error: " + result.error().message;
  };
  // Bucket times become nanoseconds since the epoch with the offset applied: 05:01 at -05:00 is
  // 10:01 UTC, one minute after the first bucket. A quantile sent as the text "NaN" is accepted
  // and written as null. The records differ in what they omit: services and the overview write
  // zero error counts, while an external call drops a zero duration, so the row with avgDuration
  // 0.0 shows only its 60 calls and their rate, 60 / 120 = 0.5.
  const Case cases[] = {
      {.name = "tags",
       .got = encoded(ReshapeTags(
           R"([{"tagKeys":null,"tagCount":null},{"tagKeys":"http.method","tagCount":42}])")),
       .want = R"([{"tagKeys":"http.method","tagCount":42}])"},
      // 300 calls over 600 seconds is 0.5 per second; no errors are counted.
      {.name = "services",
       .got = encoded(ReshapeServices(
           R"([{"p99":null,"avgDuration":null,"numCalls":null,"serviceName":null},)"
           R"({"p99":2.1356544E7,"avgDuration":1500.5,"numCalls":300,"serviceName":"frontend"}])",
           600)),
       .want = R"([{"serviceName":"frontend","p99":21356544,"avgDuration":1500.5,)"
               R"("numCalls":300,"callRate":0.5,"numErrors":0,"errorRate":0}])"},
      // A step of 90 makes one-minute buckets, but the rate still divides by 90.
      {.name = "service overview",
       .got = encoded(ReshapeServiceOverview(
           R"([{"time":null,"p50":null,"p90":null,"p99":null,"numCalls":null},)"
           R"({"time":"2021-01-20T10:00:00.000Z","p50":1000.0,"p90":2000.0,"p99":4000.0,)"
           R"("numCalls":45},{"time":"2021-01-20T05:01:00.000-05:00","p50":"NaN",)"
           R"("p90":"NaN","p99":"NaN","numCalls":9}])",
           90)),
       .want = R"([{"timestamp":1611136800000000000,"p50":1000,"p90":2000,"p99":4000,)"
               R"("numCalls":45,"callRate":0.5,"numErrors":0,"errorRate":0},)"
               R"({"timestamp":1611136860000000000,"p50":null,"p90":null,"p99":null,)"
               R"("numCalls":9,"callRate":0.1,"numErrors":0,"errorRate":0}])"},
      // The operation arrives as the column "Name" and is matched to "name" regardless of case.
      {.name = "top endpoints",
       .got = encoded(ReshapeTopEndpoints(
           R"([{"p50":null,"p90":null,"p99":null,"numCalls":null,"Name":null},)"
           R"({"p50":1.5,"p90":2.5,"p99":3.25,"numCalls":7,"Name":"HTTP GET /dispatch"}])")),
       .want = R"([{"p50":1.5,"p90":2.5,"p99":3.25,"numCalls":7,"name":"HTTP GET /dispatch"}])"},
      {.name = "external calls",
       .got = encoded(ReshapeServiceExternal(
           R"([{"time":null,"avgDuration":null,"numCalls":null,"externalHttpUrl":null},)"
           R"({"time":"2021-01-20T10:00:00.000Z","avgDuration":2500.0,"numCalls":30,)"
           R"("externalHttpUrl":"http://a/x"},{"time":"2021-01-20T10:00:00.000Z",)"
           R"("avgDuration":0.0,"numCalls":60,"externalHttpUrl":"http://b/y"}])",
           120)),
       .want = R"([{"timestamp":1611136800000000000,"externalHttpUrl":"http://a/x",)"
               R"("avgDuration":2500,"numCalls":30,"callRate":0.25},)"
               R"({"timestamp":1611136800000000000,"externalHttpUrl":"http://b/y",)"
               R"("numCalls":60,"callRate":0.5}])"},
      // Without a count the rate is 0 and both are left out: only the time and the duration.
      {.name = "external average duration",
       .got = encoded(
           ReshapeServiceExternal(R"([{"time":null,"avgDuration":null},)"
                                  R"({"time":"2021-01-20T10:00:00.000Z","avgDuration":812.75}])",
                                  60)),
       .want = R"([{"timestamp":1611136800000000000,"avgDuration":812.75}])"},
      {.name = "external errors",
       .got = encoded(ReshapeServiceExternal(
           R"([{"time":null,"numCalls":null,"externalHttpUrl":null},)"
           R"({"time":"2021-01-20T10:01:00.000Z","numCalls":3,"externalHttpUrl":"http://a/x"}])",
           60)),
       .want = R"([{"timestamp":1611136860000000000,"externalHttpUrl":"http://a/x",)"
               R"("numCalls":3,"callRate":0.05}])"},
      {.name = "usage",
       .got = encoded(ReshapeUsage(
           R"([{"time":null,"count":null},{"time":"2021-01-20T10:00:00.000Z","count":1234},)"
           R"({"time":"2021-01-20T11:00:00.000Z","count":5}])")),
       .want = R"([{"timestamp":1611136800000000000,"count":1234},)"
               R"({"timestamp":1611140400000000000,"count":5}])"},
      // Druid always sends RFC 3339 bucket times; anything else gets timestamp 0.
      {.name = "usage with a time that is not RFC 3339",
       .got = encoded(ReshapeUsage(
           R"([{"time":null,"count":null},{"time":"2021-01-20 10:00:00","count":1}])")),
       .want = R"([{"timestamp":0,"count":1}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// A zero divisor (a range within one second, a step of 0) has no finite rate; the writer
// writes it as null so the reply stays valid JSON.
TEST(SqlReshape, ZeroDivisorRatesAreWrittenAsNull) {
  // The second row has no numCalls and so counts 0 calls.
  auto services = ReshapeServices(
      R"([{"numCalls":null},{"serviceName":"a","numCalls":300},{"serviceName":"b"}])", 0);
  ASSERT_TRUE(services) << services.error().message;
  // The size has to be asserted before the rows are indexed below.
  ASSERT_EQ(services->size(), 2u);
  // 300 / 0 is infinite and 0 / 0 is not a number. Both are written as null, so only the record
  // itself can tell them apart. The error rate is null in both rows as well, even in the one with
  // 300 calls, so it is not a plain quotient of errors and calls.
  EXPECT_TRUE(std::isinf((*services)[0].CallRate));
  EXPECT_TRUE(std::isnan((*services)[1].CallRate));
  EXPECT_EQ(Encode(*services),
            R"([{"serviceName":"a","p99":0,"avgDuration":0,"numCalls":300,"callRate":null,)"
            R"("numErrors":0,"errorRate":null},{"serviceName":"b","p99":0,"avgDuration":0,)"
            R"("numCalls":0,"callRate":null,"numErrors":0,"errorRate":null}])");
}

// A bucket time the broker sent that does not read fails the reply, as on the native routes; the
// header row's null time, and a data row's, are not read (a null time keeps timestamp 0).
TEST(SqlReshape, BucketTimesThatDoNotReadFailTheReply) {
  // One bad time fails the whole reply: in the first case a good row comes before the bad one and
  // is not returned either. The check covers the calendar and not just the shape, since February
  // 30 is refused. This holds for the overview and external calls; usage gives such a time the
  // timestamp 0, as tested above.
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  auto outcome = [](const auto& result) {
    return result ? Encode(*result) : "error: " + result.error().message;
  };
  // Ends in a comma with the list still open, so each case has to append at least one row and the
  // closing bracket.
  const std::string header = R"([{"time":null,"numCalls":null},)";
  // Shorter texts are quoted in the message, while this one is replaced by its length, which keeps
  // a long value from the broker out of the error.
  const std::string longText(100, '9');
  // A row without a time is no failure, but it looks different in the two records: the overview
  // writes timestamp 0, and the external call leaves the member out. The rate is still computed, 3
  // / 60 = 0.05.
  const Case cases[] = {
      {.name = "overview, February 30",
       .got = outcome(
           ReshapeServiceOverview(header + R"({"time":"2021-01-20T10:00:00.000Z","numCalls":6},)"
                                           R"({"time":"2021-02-30T10:00:00.000Z","numCalls":3}])",
                                  60)),
       .want = R"(error: time: cannot parse "2021-02-30T10:00:00.000Z" as RFC 3339 time)"},
      {.name = "overview, empty text",
       .got = outcome(ReshapeServiceOverview(header + R"({"time":"","numCalls":3}])", 60)),
       .want = R"(error: time: cannot parse "" as RFC 3339 time)"},
      {.name = "overview, a long text is named by its length",
       .got = outcome(
           ReshapeServiceOverview(header + R"({"time":")" + longText + R"(","numCalls":3}])", 60)),
       .want = "error: time: cannot parse a text of 100 bytes as RFC 3339 time"},
      {.name = "overview, null time",
       .got = outcome(ReshapeServiceOverview(header + R"({"time":null,"numCalls":3}])", 60)),
       .want = R"([{"timestamp":0,"p50":0,"p90":0,"p99":0,"numCalls":3,"callRate":0.05,)"
               R"("numErrors":0,"errorRate":0}])"},
      {.name = "external calls, year 10000",
       .got = outcome(ReshapeServiceExternal(
           header + R"({"time":"10000-01-01T00:00:00.000Z","numCalls":3}])", 60)),
       .want = R"(error: time: cannot parse "10000-01-01T00:00:00.000Z" as RFC 3339 time)"},
      {.name = "external calls, no time",
       .got = outcome(ReshapeServiceExternal(header + R"({"numCalls":3}])", 60)),
       .want = R"([{"numCalls":3,"callRate":0.05}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(SqlReshape, UndecodableRepliesFail) {
  struct Case {
    const char* name;
    platform::Result<std::string> got;
  };
  // Turns the result round: a decoding error becomes a value holding its message, and a successful
  // decode becomes a failure. The cases below can then ask for a value where they expect an error.
  auto failed = [](const auto& result) -> platform::Result<std::string> {
    if (result) return platform::Fail("");
    return result.error().message;
  };
  // Types are not converted: the text "300" is no number, 7 is no text and 1.5 is no count. 1e39
  // is valid JSON but larger than a float32 can hold, about 3.4e38. The error object is valid JSON
  // too, and must fail so that a broker error is not shown as an empty list.
  const Case cases[] = {
      {.name = "text for a number",
       .got = failed(ReshapeServices(R"([{"numCalls":null},{"numCalls":"300"}])", 600))},
      {.name = "a fraction for a count",
       .got = failed(ReshapeUsage(R"([{"count":null},{"time":"2021-01-20T10:00:00.000Z",)"
                                  R"("count":1.5}])"))},
      {.name = "a float beyond float32",
       .got = failed(ReshapeTopEndpoints(R"([{"p99":null},{"p99":1e39}])"))},
      {.name = "a number where the list wants text",
       .got = failed(ReshapeFirstColumn(R"([["ServiceName"],[7]])"))},
      {.name = "rows that are not records", .got = failed(ReshapeTags(R"([["tagKeys"]])"))},
      {.name = "an empty body", .got = failed(ReshapeUsage(""))},
      {.name = "a truncated body", .got = failed(ReshapeUsage(R"([{"time":null,"count":null},)"))},
      {.name = "an error object", .got = failed(ReshapeUsage(R"({"error":"Unknown exception"})"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stops the test before the message is read, as there is none when the body was decoded. The
    // wording is left open; it only must not be empty.
    ASSERT_TRUE(c.got.has_value()) << "decoded without error";
    EXPECT_FALSE(c.got->empty());
  }
}

}  // namespace
