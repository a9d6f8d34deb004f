// The SQL statements, compared byte for byte: the fixed texts keep their exact spacing, the
// composed ones their regular form, and request text only ever appears inside a literal.
#include "api_v1/sql_statements.h"

#include <gtest/gtest.h>

#include "druid/sql_text.h"

namespace {

using namespace api_v1;
using druid::sqlString;

// Checks the quoting of one literal first and then whole statements that embed such literals, so
// an error in the quoting shows by itself before it shows inside longer texts. Both statement
// tests work from a table: a row calls a statement builder while the array is being filled and
// keeps the result beside the expected text, and a loop then compares the rows one by one. The
// tests share no state; each declares its own data source name and time bounds. Only text is
// compared and no statement is sent to Druid, so a pass does not show that Druid accepts the SQL.
TEST(SqlString, QuotesAndDoublesEverySingleQuote) {
  // An empty input still gives two quotes, a complete empty literal; giving nothing would leave a
  // comparison without its right-hand side.
  EXPECT_EQ(sqlString(""), "''");
  EXPECT_EQ(sqlString("frontend"), "'frontend'");
  EXPECT_EQ(sqlString("o'brien"), "'o''brien'");
  // Unquoted, this text would close the literal early and add a condition that holds for every
  // row. Its four quotes become eight, and with the outer pair the result has ten, which SQL reads
  // as a single literal.
  EXPECT_EQ(sqlString("x' OR '1'='1"), "'x'' OR ''1''=''1'");
  // A pair of quotes in the input is not taken as already escaped: two become four, plus the outer
  // pair makes six. Quoting is therefore not repeatable, and text must pass through sqlString
  // exactly once.
  EXPECT_EQ(sqlString("''"), "''''''");
}

// The name o'brien runs through the rows so that a value put in without quoting changes the
// expected text. The tag key a_b%c' shows two treatments of one value. In the LIKE pattern it gets
// backslashes before _ and % as well as a doubled quote, but in CHAR_LENGTH only the quote is
// doubled, so SQL counts 6 characters. The value then starts at position 6 + 2 = 8, just past the
// colon at 7. Counting the backslashes too would cut two characters off each value.
TEST(SqlStatements, ExactText) {
  // The name appears bare in some statements and in double quotes in others, as an identifier and
  // not as a literal, so sqlString plays no part in it.
  const std::string ds = "spans_v2";
  const std::string start = "2021-01-20T10:00:00Z";
  // The fraction and the offset must reach the SQL unchanged, with no conversion to UTC. As an
  // instant this is 04:40:00.5Z, which lies before the start; the builders still write both bounds
  // as given, so the order of the bounds has to be checked before a statement is built.
  const std::string end = "2021-01-20T10:10:00.5+05:30";
  // Shared by the overview row and the three external rows. StepSeconds is 90 while Period is one
  // minute, and the expected texts group by 'PT1M' alone, so a builder that took its bucket from
  // StepSeconds would fail here.
  const api_v1::GetServiceOverviewParams overview{.StartTime = start,
                                                  .EndTime = end,
                                                  .ServiceName = "o'brien",
                                                  .Period = "PT1M",
                                                  .StepSeconds = 90};
  // Both texts are owned strings, so a row outlives the temporary its builder returned. Since got
  // is computed while the array is filled, a builder that throws ends the test before any row is
  // compared or named.
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // The compiler joins adjacent literals without adding anything, so each space, including the
  // doubled ones, has to stand inside the quotes. An empty service name does more than drop a
  // condition: the tags and usage builders then give a text with its own spacing, letter case and
  // column quoting, which is why each has two rows. The services row passes Period = 600, and no
  // trace of it appears in the SQL. In the http.method row, the key's 11 characters and the colon
  // fill positions 1 to 12, so SUBSTRING starts at 11 + 2 = 13.
  const Case cases[] = {
      {.name = "services list",
       .got = ServicesListStatement(ds),
       .want = "SELECT DISTINCT(ServiceName) FROM spans_v2"},
      {.name = "operations",
       .got = OperationsStatement(ds, "o'brien"),
       .want = "SELECT DISTINCT(Name) FROM spans_v2 WHERE ServiceName = 'o''brien' AND "
               "__time > CURRENT_TIMESTAMP - INTERVAL '1' DAY"},
      {.name = "tags of all services",
       .got = TagsStatement(ds, ""),
       .want = "SELECT TagsKeys as tagKeys,  Count(TagsKeys) as  \"tagCount\" FROM spans_v2  "
               "WHERE \"__time\" > CURRENT_TIMESTAMP -  INTERVAL '1' DAY GROUP BY TagsKeys "
               "ORDER BY tagCount DESC LIMIT 100"},
      {.name = "tags of one service",
       .got = TagsStatement(ds, "o'brien"),
       .want = "SELECT TagsKeys AS tagKeys, Count(TagsKeys) AS tagCount FROM spans_v2 WHERE "
               "ServiceName = 'o''brien' AND __time > CURRENT_TIMESTAMP - INTERVAL '1' DAY "
               "GROUP BY TagsKeys ORDER BY tagCount DESC LIMIT 100"},
      {.name = "tag values of the last day",
       .got = TagValuesStatement(ds, {.Key = "http.method", .Limit = 20}),
       .want = "SELECT SUBSTRING(\"tag\", CHAR_LENGTH('http.method') + 2) AS \"value\", "
               "COUNT(*) AS \"count\" FROM spans_v2 CROSS JOIN UNNEST(MV_TO_ARRAY(Tags)) AS "
               "tags(\"tag\") WHERE __time > CURRENT_TIMESTAMP - INTERVAL '1' DAY AND "
               "\"tag\" LIKE 'http.method:%' ESCAPE '\\' GROUP BY \"tag\" "
               "ORDER BY \"count\" DESC, \"value\" LIMIT 20"},
      // The pattern's wildcards and its escape character stand for themselves in key and
      // prefix; the key's length is taken of the plain key.
      {.name = "tag values of one service in a range, with a prefix",
       .got = TagValuesStatement(ds, {.Key = "a_b%c'",
                                      .ServiceName = "o'brien",
                                      .StartTime = start,
                                      .EndTime = end,
                                      .Prefix = R"(5%_o'k\x)",
                                      .Limit = 1000}),
       .want = "SELECT SUBSTRING(\"tag\", CHAR_LENGTH('a_b%c''') + 2) AS \"value\", "
               "COUNT(*) AS \"count\" FROM spans_v2 CROSS JOIN UNNEST(MV_TO_ARRAY(Tags)) AS "
               "tags(\"tag\") WHERE __time >= '2021-01-20T10:00:00Z' AND "
               "__time <= '2021-01-20T10:10:00.5+05:30' AND ServiceName = 'o''brien' AND "
               R"("tag" LIKE 'a\_b\%c'':5\%\_o''k\\x%' ESCAPE '\' GROUP BY "tag" )"
               "ORDER BY \"count\" DESC, \"value\" LIMIT 1000"},
      {.name = "services",
       .got = ServicesStatement(ds, {.StartTime = start, .EndTime = end, .Period = 600}),
       .want = "SELECT APPROX_QUANTILE_DS(\"QuantileDuration\", 0.99) as \"p99\", "
               "AVG(\"DurationNano\") as \"avgDuration\", COUNT(SpanId) as numCalls, "
               "\"ServiceName\" as \"serviceName\" FROM spans_v2 WHERE \"__time\" >= "
               "'2021-01-20T10:00:00Z' and \"__time\" <= '2021-01-20T10:10:00.5+05:30' and "
               "\"Kind\"='2' GROUP BY \"ServiceName\" ORDER BY \"p99\" DESC"},
      {.name = "service overview",
       .got = ServiceOverviewStatement(ds, overview),
       .want = "SELECT TIME_FLOOR(__time, 'PT1M') AS \"time\", "
               "APPROX_QUANTILE_DS(QuantileDuration, 0.5) AS p50, "
               "APPROX_QUANTILE_DS(QuantileDuration, 0.9) AS p90, "
               "APPROX_QUANTILE_DS(QuantileDuration, 0.99) AS p99, COUNT(SpanId) AS numCalls "
               "FROM \"spans_v2\" WHERE __time >= '2021-01-20T10:00:00Z' AND "
               "__time <= '2021-01-20T10:10:00.5+05:30' AND Kind = '2' AND "
               "ServiceName = 'o''brien' GROUP BY TIME_FLOOR(__time, 'PT1M')"},
      {.name = "top endpoints",
       .got = TopEndpointsStatement(ds,
                                    {.StartTime = start, .EndTime = end, .ServiceName = "o'brien"}),
       .want = "SELECT APPROX_QUANTILE_DS(QuantileDuration, 0.5) AS p50, "
               "APPROX_QUANTILE_DS(QuantileDuration, 0.9) AS p90, "
               "APPROX_QUANTILE_DS(QuantileDuration, 0.99) AS p99, COUNT(SpanId) AS numCalls, "
               "Name FROM \"spans_v2\" WHERE __time >= '2021-01-20T10:00:00Z' AND "
               "__time <= '2021-01-20T10:10:00.5+05:30' AND Kind = '2' AND "
               "ServiceName = 'o''brien' GROUP BY Name"},
      {.name = "external calls",
       .got = ServiceExternalStatement(ds, overview),
       .want = "SELECT TIME_FLOOR(__time, 'PT1M') AS \"time\", AVG(DurationNano) AS avgDuration, "
               "COUNT(SpanId) AS numCalls, ExternalHttpUrl AS externalHttpUrl FROM spans_v2 "
               "WHERE ServiceName = 'o''brien' AND Kind = '3' AND ExternalHttpUrl <> '' AND "
               "__time >= '2021-01-20T10:00:00Z' AND __time <= '2021-01-20T10:10:00.5+05:30' "
               "GROUP BY TIME_FLOOR(__time, 'PT1M'), ExternalHttpUrl"},
      {.name = "external average duration",
       .got = ServiceExternalAvgDurationStatement(ds, overview),
       .want = "SELECT TIME_FLOOR(__time, 'PT1M') AS \"time\", AVG(DurationNano) AS avgDuration "
               "FROM spans_v2 WHERE ServiceName = 'o''brien' AND Kind = '3' AND "
               "ExternalHttpUrl <> '' AND __time >= '2021-01-20T10:00:00Z' AND "
               "__time <= '2021-01-20T10:10:00.5+05:30' "
               "GROUP BY TIME_FLOOR(__time, 'PT1M'), ExternalHttpUrl"},
      {.name = "external errors",
       .got = ServiceExternalErrorsStatement(ds, overview),
       .want = "SELECT TIME_FLOOR(__time, 'PT1M') AS \"time\", COUNT(SpanId) AS numCalls, "
               "ExternalHttpUrl AS externalHttpUrl FROM spans_v2 WHERE ServiceName = 'o''brien' "
               "AND Kind = '3' AND ExternalHttpUrl <> '' AND __time >= '2021-01-20T10:00:00Z' "
               "AND __time <= '2021-01-20T10:10:00.5+05:30' AND StatusCode >= 500 "
               "GROUP BY TIME_FLOOR(__time, 'PT1M'), ExternalHttpUrl"},
      {.name = "usage of all services",
       .got = UsageStatement(ds, {.StartTime = start, .EndTime = end, .Period = "PT1H"}),
       .want = "SELECT TIME_FLOOR(__time,  'PT1H') as \"time\", COUNT(SpanId) as \"count\" FROM "
               "\"spans_v2\" WHERE \"__time\" >= '2021-01-20T10:00:00Z' and \"__time\" <= "
               "'2021-01-20T10:10:00.5+05:30' GROUP BY TIME_FLOOR(__time,  'PT1H')"},
      {.name = "usage of one service",
       .got = UsageStatement(
           ds, {.StartTime = start, .EndTime = end, .ServiceName = "o'brien", .Period = "PT-1H"}),
       .want = "SELECT TIME_FLOOR(__time, 'PT-1H') AS \"time\", COUNT(SpanId) AS \"count\" FROM "
               "\"spans_v2\" WHERE __time >= '2021-01-20T10:00:00Z' AND "
               "__time <= '2021-01-20T10:10:00.5+05:30' AND ServiceName = 'o''brien' "
               "GROUP BY TIME_FLOOR(__time, 'PT-1H')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT and not ASSERT, so one wrong statement does not hide the rows after it; the trace set
    // above tells which row failed.
    EXPECT_EQ(c.got, c.want);
  }
}

// What the CountErrors setting and the spanKind parameter add; without them the statements
// above stand as they are.
TEST(SqlStatements, ErrorCountsAndSpanKind) {
  const std::string ds = "spans_v2";
  const std::string start = "2021-01-20T10:00:00Z";
  const std::string end = "2021-01-20T10:10:00.5+05:30";
  // Kept without its alias because the two statements spell that differently, "as numErrors" and
  // "AS numErrors". The three conditions are joined by OR inside one FILTER, so a span that meets
  // several of them is still counted once.
  const std::string errors =
      "COUNT(SpanId) FILTER (WHERE (StatusCode >= 500 OR MV_CONTAINS(Tags, 'error:true') OR "
      "MV_CONTAINS(Tags, 'otel.status_code:ERROR')))";
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // The error count stands directly after numCalls in both statements, and the rest of the text
  // equals that of the rows without it. In the last row the word client becomes the stored code
  // '3', added as a final condition behind the time bound. Adding errors, a std::string, joins the
  // literals at run time, so the spaces on both sides of it must be written out.
  const Case cases[] = {
      {.name = "services counting errors",
       .got = ServicesStatement(ds, {.StartTime = start, .EndTime = end, .Period = 600}, true),
       .want = "SELECT APPROX_QUANTILE_DS(\"QuantileDuration\", 0.99) as \"p99\", "
               "AVG(\"DurationNano\") as \"avgDuration\", COUNT(SpanId) as numCalls, " +
               errors +
               " as numErrors, \"ServiceName\" as \"serviceName\" FROM spans_v2 WHERE "
               "\"__time\" >= '2021-01-20T10:00:00Z' and \"__time\" <= "
               "'2021-01-20T10:10:00.5+05:30' and \"Kind\"='2' GROUP BY \"ServiceName\" ORDER BY "
               "\"p99\" DESC"},
      {.name = "service overview counting errors",
       .got = ServiceOverviewStatement(ds,
                                       {.StartTime = start,
                                        .EndTime = end,
                                        .ServiceName = "o'brien",
                                        .Period = "PT1M",
                                        .StepSeconds = 90},
                                       true),
       .want = "SELECT TIME_FLOOR(__time, 'PT1M') AS \"time\", "
               "APPROX_QUANTILE_DS(QuantileDuration, 0.5) AS p50, "
               "APPROX_QUANTILE_DS(QuantileDuration, 0.9) AS p90, "
               "APPROX_QUANTILE_DS(QuantileDuration, 0.99) AS p99, COUNT(SpanId) AS numCalls, " +
               errors +
               " AS numErrors FROM \"spans_v2\" WHERE __time >= '2021-01-20T10:00:00Z' AND "
               "__time <= '2021-01-20T10:10:00.5+05:30' AND Kind = '2' AND "
               "ServiceName = 'o''brien' GROUP BY TIME_FLOOR(__time, 'PT1M')"},
      {.name = "operations of one kind",
       .got = OperationsStatement(ds, "o'brien", "client"),
       .want = "SELECT DISTINCT(Name) FROM spans_v2 WHERE ServiceName = 'o''brien' AND "
               "__time > CURRENT_TIMESTAMP - INTERVAL '1' DAY AND Kind = '3'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
