// The TraceQL metrics routes' pure parts: the time parameters (a table per form), the statement
// texts byte for byte, the making of the series from Druid's rows and the record of a parsed query.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/json.h"
#include "support/scoped_time_zone.h"
#include "tempo/metrics_reply.h"
#include "tempo/metrics_request.h"
#include "tempo/metrics_statement.h"
#include "tempo/metrics_traceql.h"
#include "tempo/traceql/parser.h"

namespace tempo_metrics_test {

using namespace tempo;

// Follows a metrics request through its stages with no server and no Druid: parameter texts become
// a window, a parsed TraceQL query becomes a MetricsQuery, the two together give a statement, and
// rows in Druid's JSON form become series that are encoded as a range or an instant reply. Each
// stage is tested alone on hand-made input, so a change in one does not spread to the tests of the
// next. The tests share constants and a few small builders but no changing state. Units differ
// between stages: windows and steps hold nanoseconds, while row times and sample times are
// milliseconds.
constexpr int64_t kSecond = kNanosPerSecond;
// A whole multiple of 86400, so steps of 60 s, 90 s or an hour counted from the Unix epoch also
// begin exactly here. The expected step starts and sample times below rely on that; another base
// time would shift them.
constexpr int64_t kT0 = 1'797'724'800;  // 2026-12-20T00:00:00Z, in seconds

platform::http::Request WithQuery(std::string q) {
  platform::http::Request r;
  r.rawQuery = std::move(q);
  return r;
}

TEST(MetricsTime, SecondsNanosecondsFractionsAndRfc3339) {
  struct Case {
    const char* text;
    // The marker cannot hide a real result, because negative times are themselves refused, as the
    // row "-1" shows.
    int64_t nanos;  // -1: refused
  };
  // The number of digits decides the unit, so a value is never tried both ways. Ten nines are
  // therefore seconds, and times 10^9 they come to about 10^19, beyond the 9.2 * 10^18 that 64
  // signed bits hold; the answer is a refusal, not a wrapped time. An offset is subtracted:
  // 01:00:00.5+01:00 is half a second past midnight UTC. A 30 February is refused instead of
  // rolling over into March.
  const Case cases[] = {
      {"1797724800", kT0 * kSecond},
      {"0", 0},
      {"1797724800.25", kT0 * kSecond + 250'000'000},
      {".5", 500'000'000},
      // Eleven digits and more are nanoseconds.
      {"17977248001", 17'977'248'001},
      {"1797724800123456789", kT0 * kSecond + 123'456'789},
      {"2026-12-20T00:00:00Z", kT0 * kSecond},
      {"2026-12-20T01:00:00.5+01:00", kT0 * kSecond + 500'000'000},
      // Ten digits of seconds past the nanosecond range, and nanoseconds past 64 bits.
      {"9999999999", -1},
      {"99999999999999999999", -1},
      {"-1", -1},
      {"1.2.3", -1},
      {"1797724800s", -1},
      {"2026-02-30T00:00:00Z", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseMetricsTime("start", c.text);
    if (c.nanos < 0) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().message,
                "invalid start: not Unix seconds, Unix nanoseconds or an RFC 3339 time");
    } else {
      // ASSERT leaves the test at once, so the value below is not read from a result that holds an
      // error; the price is that later rows do not run.
      ASSERT_TRUE(t) << t.error().message;
      EXPECT_EQ(t->nanos, c.nanos);
    }
  }
}

TEST(MetricsTime, DurationsAndSecondsForStepAndSince) {
  struct Case {
    const char* text;
    int64_t nanos;  // -1: refused
  };
  // A bare number is seconds only when it is the whole text, so "30" passes and "30s5" does not.
  // The micro sign is written as its two UTF-8 bytes, and a unit without digits is refused with or
  // without it. Zero is accepted at this level; ParseMetricsWindow is what turns down a step of 0.
  // The last row would need about 3.6 * 10^24 ns, far past 64 bits.
  const Case cases[] = {
      {"30s", 30 * kSecond},
      {"1m30s", 90 * kSecond},
      {"1.5s", 1'500'000'000},
      {"250ms", 250'000'000},
      {"\xC2\xB5s", -1},
      {"3\xC2\xB5s", 3'000},
      {"2h", 7200 * kSecond},
      {"1d", 86'400 * kSecond},
      {"30", 30 * kSecond},
      {"0.05", 50'000'000},
      {"0", 0},
      {"-1s", -1},
      {"5x", -1},
      {"1.s", -1},
      {"s", -1},
      {"30s5", -1},
      {"", -1},
      {"999999999999h", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = ParseMetricsDuration("step", c.text);
    if (c.nanos < 0) {
      ASSERT_FALSE(d);
      // The message names the parameter given as the first argument, so one function serves both
      // step and since with their own error texts.
      EXPECT_EQ(d.error().message,
                "invalid step: not a duration (such as 30s or 1m30s) or a number of seconds");
    } else {
      ASSERT_TRUE(d) << d.error().message;
      EXPECT_EQ(*d, c.nanos);
    }
  }
}

TEST(MetricsTime, DefaultStepAndGoDurationTexts) {
  // The figures start from a 240th of the range: 3600 s gives 15 s, and 5 h gives 75 s, which is
  // then rounded down to a unit that grows with the range. At 59 s the 240th is about 246 ms,
  // rounded down to 200 ms; at 10 s it is about 42 ms, which the lower limit raises to 50 ms.
  const std::pair<int64_t, int64_t> steps[] = {
      {3600 * kSecond, 15 * kSecond},        // 15s exactly
      {3 * 3600 * kSecond, 45 * kSecond},    // 45s: a multiple of 15s
      {5 * 3600 * kSecond, 60 * kSecond},    // 75s down to a multiple of 1m
      {24 * 3600 * kSecond, 300 * kSecond},  // 6m down to 5m
      {300 * kSecond, kSecond},              // 1.25s down to 1s
      {60 * kSecond, kSecond},               // 250ms, but a minute or more takes 1s at least
      {59 * kSecond, 200'000'000},           // under a minute: multiples of 50ms
      {10 * kSecond, 50'000'000},            // and at least 50ms
  };
  for (auto [range, step] : steps) {
    SCOPED_TRACE(range);
    EXPECT_EQ(DefaultStepNanos(range), step);
  }
  // Below a second one unit is used with a fraction; from a minute on the smaller units are
  // written even when they are zero, as in "1m0s". 5,405.5 s splits into 1 h, 30 m and 5.5 s. The
  // window's error messages quote durations in this form, so a change here alters them too.
  const std::pair<int64_t, const char*> texts[] = {
      {0, "0s"},
      {999, "999ns"},
      {1'500, "1.5\xC2\xB5s"},
      {50'000'000, "50ms"},
      {8'640'000'000, "8.64s"},
      {60 * kSecond, "1m0s"},
      {24 * 3600 * kSecond, "24h0m0s"},
      {5'405'500'000'000, "1h30m5.5s"},
      {-2 * kSecond, "-2s"},
  };
  for (auto [nanos, text] : texts) EXPECT_EQ(GoDurationText(nanos), text);
}

TEST(MetricsWindow, DefaultsBoundsAndTheirPhrasings) {
  // The current time is passed in, so the defaults can be checked exactly: a missing end falls on
  // kT0, which is offset 0 in the table.
  const platform::TimePoint now{kT0 * kSecond};
  struct Case {
    std::string query;
    bool instant;
    int64_t start, end, step;  // seconds from kT0; step in nanoseconds
    const char* error;         // nullptr: accepted
  };
  // Without start or since the range is the hour before the end. For a range of 24 h the smallest
  // step is 86400 s / 10000 = 8.64 s, so 1 s is refused and 8.64 s itself passes. The same start,
  // 1797638400, is exactly 24 h back and allowed, while one second earlier exceeds the limit. A
  // step of 1500us fails because it is not a whole number of milliseconds, the unit in which row
  // times are counted.
  const std::vector<Case> cases = {
      {"", false, -3600, 0, 15 * kSecond, nullptr},
      {"since=2h", false, -7200, 0, 30 * kSecond, nullptr},
      {"start=1797721200&step=1m", false, -3600, 0, 60 * kSecond, nullptr},
      {"start=1797721200&end=1797724800&step=30", false, -3600, 0, 30 * kSecond, nullptr},
      // The instant form takes the whole range as its one step, whatever `step` says.
      {"start=1797721200&step=1s", true, -3600, 0, 3600 * kSecond, nullptr},
      {"start=1797724800&end=1797724800", false, 0, 0, 0, "end must be greater than start"},
      {"start=1797724801", false, 0, 0, 0, "end must be greater than start"},
      {"start=1797638399&end=1797724800", true, 0, 0, 0,
       "metrics query time range exceeds the maximum allowed duration of 24h0m0s"},
      {"start=1797638400&end=1797724800&step=1s", false, 0, 0, 0,
       "step of 1s is too small, minimum step for given range is 8.64s"},
      {"start=1797638400&end=1797724800&step=8.64s", false, -86400, 0, 8'640'000'000, nullptr},
      {"step=1500us", false, 0, 0, 0,
       "invalid step: 1.5ms is not a whole number of milliseconds of at least 1ms"},
      {"step=0", false, 0, 0, 0,
       "invalid step: 0s is not a whole number of milliseconds of at least 1ms"},
      {"end=tomorrow", false, 0, 0, 0,
       "invalid end: not Unix seconds, Unix nanoseconds or an RFC 3339 time"},
      {"since=1y1", false, 0, 0, 0,
       "invalid since: not a duration (such as 30s or 1m30s) or a number of seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto w = ParseMetricsWindow(WithQuery(c.query), now, c.instant);
    if (c.error) {
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().message, c.error);
      // A refused row's zeros for start, end and step are only fillers, so the checks below must
      // be skipped for it.
      continue;
    }
    ASSERT_TRUE(w) << w.error().message;
    EXPECT_EQ(w->start.nanos, (kT0 + c.start) * kSecond);
    EXPECT_EQ(w->end.nanos, (kT0 + c.end) * kSecond);
    EXPECT_EQ(w->stepNanos, c.step);
  }
}

// Builds the record directly and so passes by the checks of ParseMetricsWindow; a caller can ask
// for a combination the parser would refuse. The bounds are seconds from kT0, but the step is in
// nanoseconds.
MetricsWindow window(int64_t fromSeconds, int64_t toSeconds, int64_t stepNanos) {
  return MetricsWindow{{(kT0 + fromSeconds) * kSecond}, {(kT0 + toSeconds) * kSecond}, stepNanos};
}

TEST(MetricsStatement, ExactText) {
  // Has to stand before the first statement is built, since the time literals are written in the
  // local zone; elsewhere they would carry that zone's offset instead of Z. "UTC0" is the POSIX
  // form, which needs no zone database.
  testsupport::ScopedTimeZone zone("UTC0");
  // 07:00:10 to 08:00:10 in steps of 90s: the first step begins at 07:00:00, 41 steps.
  const MetricsWindow range = window(25210, 28810, 90 * kSecond);
  // Steps are counted from the epoch and not from the range's start: 25210 / 90 is 280.1, so the
  // first step is number 280 and begins at 25200, ten seconds before the range.
  EXPECT_EQ(StepsOf(range).firstNanos, (kT0 + 25200) * kSecond);
  // From 25200 to 28810 are 3610 s, or 40.1 steps, and the begun one counts. Dividing the range's
  // own 3600 s by 90 would give 40 and lose the last step.
  EXPECT_EQ(StepsOf(range).count, 41);

  MetricsQuery byTagAndService{
      .function = MetricsFunction::Rate,
      .by = {{"span.o'key", BySource::Tag, "o'key"}, {"resource.service.name", BySource::Service}},
      .condition = "Name = 'GET /'"};
  // The limit is 1000 series times 41 steps plus one row, and that extra row makes an excess
  // visible instead of silently cut off. The condition gets its own parentheses, so an OR inside
  // it cannot loosen the time bounds. GROUP BY counts columns by position: 1 is t, 2 and 3 are b0
  // and b1.
  EXPECT_EQ(MetricsStatement("spans", byTagAndService, range, false),
            "SELECT TIMESTAMP_TO_MILLIS(TIME_FLOOR(__time, 'PT90S')) AS t, CASE WHEN "
            "MV_OFFSET_OF(TagsKeys, 'o''key') >= 0 THEN MV_OFFSET(TagsValues, "
            "MV_OFFSET_OF(TagsKeys, 'o''key')) END AS b0, ServiceName AS b1, COUNT(*) AS n FROM "
            "spans WHERE __time >= '2026-12-20T07:00:10Z' AND __time < '2026-12-20T08:00:10Z' "
            "AND (Name = 'GET /') GROUP BY 1, 2, 3 ORDER BY b0, b1, t LIMIT 41001");

  // Instant, no by(): one aggregate row; three quantiles leave room for 333 groups.
  MetricsQuery quantiles{.function = MetricsFunction::QuantileOverTime,
                         .quantiles = {0.5, 0.99, 1}};
  // Each group yields three series, so 1000 / 3 leaves 333 groups, plus the one extra row. The
  // instant form has no t column, and an empty condition adds no AND to the WHERE clause.
  EXPECT_EQ(MetricsStatement("spans", quantiles, window(0, 3600, 3600 * kSecond), true),
            "SELECT COUNT(*) AS n, APPROX_QUANTILE_DS(QuantileDuration, 0.5) AS q0, "
            "APPROX_QUANTILE_DS(QuantileDuration, 0.99) AS q1, "
            "APPROX_QUANTILE_DS(QuantileDuration, 1) AS q2 FROM spans WHERE __time >= "
            "'2026-12-20T00:00:00Z' AND __time < '2026-12-20T01:00:00Z' LIMIT 334");

  MetricsQuery byStatusAndKind{.function = MetricsFunction::MaxOverTime,
                               .by = {{"status", BySource::Status}, {"kind", BySource::Kind}}};
  // 60 s in steps of 50 ms are 1200 steps, which for 1000 series would be 1,200,000 rows; the
  // limit stops at a million instead, again plus one.
  EXPECT_EQ(MetricsStatement("spans", byStatusAndKind, window(0, 60, 50'000'000), false),
            "SELECT TIMESTAMP_TO_MILLIS(TIME_FLOOR(__time, 'PT0.05S')) AS t, CASE WHEN "
            "(StatusCode >= 500 OR MV_CONTAINS(Tags, 'error:true') OR MV_CONTAINS(Tags, "
            "'otel.status_code:ERROR')) THEN "
            "'error' ELSE 'unset' END AS b0, Kind AS b1, COUNT(*) AS n, MAX(DurationNano) AS v "
            "FROM spans WHERE __time >= '2026-12-20T00:00:00Z' AND __time < "
            "'2026-12-20T00:01:00Z' GROUP BY 1, 2, 3 ORDER BY b0, b1, t LIMIT 1000001");

  // A tag the view builds from a column groups as the view shows it, the stored tag beside.
  MetricsQuery byViewTags{.function = MetricsFunction::CountOverTime,
                          .by = {{"span.http.status_code", BySource::ViewTag, "http.status_code"},
                                 {".error", BySource::ViewTag, "error"}}};
  // The status column wins when it is above 0, and the stored tag is read only otherwise. The
  // error case has no ELSE, so spans without an error group under null and not under 'false'.
  EXPECT_EQ(MetricsStatement("spans", byViewTags, window(0, 60, 60 * kSecond), true),
            "SELECT CASE WHEN StatusCode > 0 THEN CAST(StatusCode AS VARCHAR) ELSE CASE WHEN "
            "MV_OFFSET_OF(TagsKeys, 'http.status_code') >= 0 THEN MV_OFFSET(TagsValues, "
            "MV_OFFSET_OF(TagsKeys, 'http.status_code')) END END AS b0, CASE WHEN (StatusCode >= "
            "500 OR MV_CONTAINS(Tags, 'error:true') OR MV_CONTAINS(Tags, "
            "'otel.status_code:ERROR')) THEN 'true' END AS b1, COUNT(*) AS n FROM spans WHERE "
            "__time >= '2026-12-20T00:00:00Z' AND __time < '2026-12-20T00:01:00Z' GROUP BY 1, 2 "
            "ORDER BY b0, b1 LIMIT 1001");

  // The buckets' bounds are nanoseconds: 2^-20 s up to 2^16 s.
  MetricsQuery histogram{.function = MetricsFunction::HistogramOverTime};
  std::string points;
  // The 37 bounds part the durations into 38 buckets, the outer two being open-ended. The numbers
  // go through the JSON encoder, so the expected text follows whatever form that gives them.
  for (int e = -20; e <= 16; ++e) points += ", " + platform::json::Encode(std::ldexp(1e9, e));
  // One row carries all the buckets of a step, so the limit is not divided by 38: 10 steps times
  // 1000 plus one. The bound on bucket series is applied later, in ReshapeMetrics.
  EXPECT_EQ(MetricsStatement("spans", histogram, window(0, 600, 60 * kSecond), false),
            "SELECT TIMESTAMP_TO_MILLIS(TIME_FLOOR(__time, 'PT60S')) AS t, COUNT(*) AS n, "
            "DS_HISTOGRAM(DS_QUANTILES_SKETCH(QuantileDuration, 128)" +
                points +
                ") AS h FROM spans WHERE __time >= '2026-12-20T00:00:00Z' AND __time < "
                "'2026-12-20T00:10:00Z' GROUP BY 1 ORDER BY t LIMIT 10001");
  // Pins the written form of two bounds by hand, since the list above is computed: 2^-20 s is
  // 953.67431640625 ns and 2^16 s is 65536000000000 ns. An encoder that changed to exponents would
  // otherwise go unnoticed.
  EXPECT_NE(points.find(", 953.67431640625, "), std::string::npos);
  EXPECT_NE(points.find(", 65536000000000"), std::string::npos);
}

// Puts together a reply as a JSON array whose first element is the header of column names. The
// cells are raw JSON arrays, so their values must follow the header's order and bring their own
// quotes.
std::string rows(const std::string& header, const std::vector<std::string>& cells) {
  std::string out = "[" + header;
  for (const auto& c : cells) out += "," + c;
  return out + "]";
}

std::string encoded(const std::vector<MetricsSeries>& series, bool instant) {
  // The reply functions are handed the series by move, so a copy is given up and the caller's
  // vector stays whole. The flag must match the one passed to ReshapeMetrics, as range and instant
  // series are encoded differently.
  std::vector<MetricsSeries> copy = series;
  return instant ? platform::json::Encode(InstantReply(std::move(copy)))
                 : platform::json::Encode(RangeReply(std::move(copy)));
}

TEST(MetricsReply, CountsFilledPerStepLabelsTypedAndDurationsInSeconds) {
  const MetricsWindow w = window(0, 180, 60 * kSecond);
  const std::string t0 = std::to_string(kT0 * 1000), t1 = std::to_string((kT0 + 60) * 1000),
                    t2 = std::to_string((kT0 + 120) * 1000);
  MetricsQuery rate{
      .function = MetricsFunction::Rate,
      .by = {{"span.http.method", BySource::Tag, "http.method"}, {"kind", BySource::Kind}}};
  // Steps without a row are filled with 0, because no spans means a rate of zero: the first series
  // has a row for t1 only, yet three samples. The rates are counts over the 60 s step, 30 / 60 =
  // 0.5 and 6 / 60 = 0.1. A null tag becomes the text "nil", and the unknown kind code 9 becomes
  // "unspecified".
  auto series = ReshapeMetrics(
      rows(R"(["t","b0","b1","n"])", {"[" + t1 + ",null,\"2\",30]", "[" + t0 + ",\"GET\",\"9\",6]",
                                      "[" + t2 + ",\"GET\",\"9\",0]"}),
      rate, w, false);
  ASSERT_TRUE(series) << series.error().message;
  EXPECT_EQ(encoded(*series, false),
            R"({"series":[{"labels":[{"key":"span.http.method","value":{"stringValue":"nil"}},)"
            R"({"key":"kind","value":{"stringValue":"server"}}],"samples":[)"
            R"({"timestampMs":")" +
                t0 + R"(","value":0},{"timestampMs":")" + t1 +
                R"(","value":0.5},{"timestampMs":")" + t2 +
                R"(","value":0}]},)"
                R"({"labels":[{"key":"span.http.method","value":{"stringValue":"GET"}},)"
                R"({"key":"kind","value":{"stringValue":"unspecified"}}],"samples":[)"
                R"({"timestampMs":")" +
                t0 + R"(","value":0.1},{"timestampMs":")" + t1 +
                R"(","value":0},{"timestampMs":")" + t2 + R"(","value":0}]}]})");

  // Quantiles: one series each, labelled p, seconds, no sample where the sketch had no value.
  MetricsQuery quantiles{.function = MetricsFunction::QuantileOverTime, .quantiles = {0.5, 0.9}};
  // 1,500,000 ns become 0.0015 s. Unlike counts, quantiles are not filled, since a zero would read
  // as a measured duration: t1 and t2 stay absent, and the 0.9 series, whose only value is null,
  // is left out altogether.
  series = ReshapeMetrics(rows(R"(["t","n","q0","q1"])", {"[" + t0 + ",3,1500000,null]"}),
                          quantiles, w, false);
  ASSERT_TRUE(series);
  EXPECT_EQ(encoded(*series, false),
            R"({"series":[{"labels":[{"key":"p","value":{"doubleValue":0.5}}],"samples":[)"
            R"({"timestampMs":")" +
                t0 + R"(","value":0.0015}]}]})");

  // Instant: one value per series; rate is over the whole range, and without by() the series
  // carries the function's name.
  series =
      ReshapeMetrics(rows(R"(["n"])", {"[90]"}), MetricsQuery{.function = MetricsFunction::Rate},
                     window(0, 180, 180 * kSecond), true);
  ASSERT_TRUE(series);
  // 90 spans over the window's 180 s give 0.5.
  EXPECT_EQ(encoded(*series, true),
            R"({"series":[{"labels":[{"key":"__name__","value":{"stringValue":"rate"}}],)"
            R"("value":0.5}]})");
  // No span at all: Druid's one aggregate row of 0 is no series.
  series = ReshapeMetrics(rows(R"(["n","v"])", {"[0,null]"}),
                          MetricsQuery{.function = MetricsFunction::AvgOverTime},
                          window(0, 180, 180 * kSecond), true);
  ASSERT_TRUE(series);
  EXPECT_EQ(encoded(*series, true), R"({"series":[]})");
}

TEST(MetricsReply, HistogramBucketsAreSeriesLabelledByTheirUpperBoundInSeconds) {
  MetricsQuery histogram{.function = MetricsFunction::HistogramOverTime};
  // Bucket 0 lies below 2^-20 s; bucket 20 is [2^-1 s, 1 s). The sketch's sum may land a hair
  // off a whole count.
  std::string counts = "\"[2.0,0.0";
  // The list must come to 38 entries, two above, 18 here, one at index 20 and 17 more below. It is
  // a JSON string that contains a list, not a JSON array, hence the escaped quotes around it.
  for (int i = 2; i < 20; ++i) counts += ",0.0";
  counts += ",0.9999999999999998";
  for (int i = 21; i < 38; ++i) counts += ",0.0";
  counts += "]\"";
  auto series = ReshapeMetrics(rows(R"(["n","h"])", {"[3," + counts + "]"}), histogram,
                               window(0, 60, 60 * kSecond), true);
  ASSERT_TRUE(series) << series.error().message;
  // Bucket i ends at 2^(i - 20) s, so bucket 0 is labelled 9.5367431640625e-7 and bucket 20 is
  // labelled 1. The count of 0.9999999999999998 is rounded to 1, where cutting off the fraction
  // would lose the span. Empty buckets make no series.
  EXPECT_EQ(
      encoded(*series, true),
      R"({"series":[{"labels":[{"key":"__bucket","value":{"doubleValue":9.5367431640625e-7}}],)"
      R"("value":2},{"labels":[{"key":"__bucket","value":{"doubleValue":1}}],"value":1}]})");
}

TEST(MetricsReply, BoundsPassedAreTheCallersAndAnUnreadableReplyIsDruids) {
  const MetricsWindow w = window(0, 60, 60 * kSecond);
  MetricsQuery byName{.function = MetricsFunction::CountOverTime, .by = {{"name", BySource::Name}}};
  std::vector<std::string> many;
  // The loop includes its bound, so it makes one group more than allowed.
  for (int i = 0; i <= kMaxMetricsSeries; ++i) {
    many.push_back("[" + std::to_string(kT0 * 1000) + ",\"op" + std::to_string(i) + "\",1]");
  }
  const std::string tooMany =
      "the metrics query gives more than 1000 series, the most one reply holds: narrow its "
      "filter or its by() attributes";
  auto series = ReshapeMetrics(rows(R"(["t","b0","n"])", many), byName, w, false);
  ASSERT_FALSE(series);
  EXPECT_EQ(series.error().message, tooMany);
  EXPECT_EQ(series.error().kind, platform::ErrorKind::BadParameter);
  // Without its last row the same input holds exactly the permitted number, which must pass: the
  // bound itself is still allowed.
  many.pop_back();
  EXPECT_TRUE(ReshapeMetrics(rows(R"(["t","b0","n"])", many), byName, w, false));

  // Two quantiles: 500 groups already make 1000 series.
  MetricsQuery quantiles{.function = MetricsFunction::QuantileOverTime,
                         .quantiles = {0.5, 0.9},
                         .by = {{"name", BySource::Name}}};
  std::vector<std::string> groups;
  // 501 groups of two quantiles are 1002 series, so counting groups instead of series would let
  // this through.
  for (int i = 0; i <= 500; ++i) groups.push_back("[\"op" + std::to_string(i) + "\",1,1,1]");
  series = ReshapeMetrics(rows(R"(["b0","n","q0","q1"])", groups), quantiles, w, true);
  ASSERT_FALSE(series);
  EXPECT_EQ(series.error().message, tooMany);

  // Histogram buckets count as series too: 30 groups of 38 buckets pass the bound.
  std::string full = "\"[1.0";
  for (int i = 1; i < 38; ++i) full += ",1.0";
  full += "]\"";
  std::vector<std::string> bucketRows;
  // 30 times 38 is 1140 series from only 30 rows, so the bound has to be checked on the series
  // made and not on the rows received.
  for (int i = 0; i < 30; ++i)
    bucketRows.push_back("[\"op" + std::to_string(i) + "\",38," + full + "]");
  MetricsQuery histogram{.function = MetricsFunction::HistogramOverTime,
                         .by = {{"name", BySource::Name}}};
  series = ReshapeMetrics(rows(R"(["b0","n","h"])", bucketRows), histogram, w, true);
  ASSERT_FALSE(series);
  EXPECT_EQ(series.error().message, tooMany);

  // The JSON breaks off inside a row. The error's kind must be Upstream and not BadParameter,
  // because narrowing the query would not help the caller.
  series = ReshapeMetrics("[[\"t\",\"n\"],[1,", MetricsQuery{}, w, false);
  ASSERT_FALSE(series);
  EXPECT_EQ(series.error().kind, platform::ErrorKind::Upstream);
}

TEST(MetricsQueryOf, TheParsedQueryAsTheRecordOrItsRefusal) {
  struct Case {
    const char* text;
    // An empty string and nullptr mean different things here: "" is an accepted query that needs
    // no condition, since its filter matches every span.
    const char* condition;  // nullptr: refused with `error`
    const char* error;
  };
  // An empty filter joined by || to another matches every span, so that whole condition falls
  // away. Duplicates in by() are judged by the name as written: the three scopes of service.name
  // may stand together, but name twice may not. Lines and columns count from 1, and the column
  // restarts after a newline: "| avg_over_time(" takes 16 characters, which puts its argument at
  // column 17.
  const Case cases[] = {
      {"{} | rate()", "", nullptr},
      {"{ } | count_over_time() by(resource.service.name, .service.name, span.service.name)", "",
       nullptr},
      {"{} || {name = \"a\"} | rate()", "", nullptr},
      {"{} && {} | rate()", nullptr,
       "unsupported TraceQL: spanset && in a metrics query at line 1, col 4"},
      {"{} | count() > 2 | rate()", nullptr,
       "unsupported TraceQL: a scalar filter in a metrics query at line 1, col 4"},
      {"{}\n| avg_over_time(span.bytes)", nullptr,
       "unsupported TraceQL: avg_over_time(span.bytes) (only the duration is summarised) at line "
       "2, col 17"},
      {"{} | rate() by(duration)", nullptr, "unsupported TraceQL: by(duration) at line 1, col 16"},
      {"{} | rate() by(name, name)", nullptr, "by() names \"name\" twice"},
      {"{ kind = server }", nullptr,
       "a metrics query ends in a metrics function, such as {} | rate() or {} | "
       "quantile_over_time(duration, .99)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = traceql::Parse(c.text, true);
    // The refused rows must parse as well; their refusal has to come from MetricsQueryOf, or the
    // row would be testing the parser instead.
    ASSERT_TRUE(parsed) << parsed.error().message;
    auto query = MetricsQueryOf(*parsed, c.text);
    if (!c.condition) {
      ASSERT_FALSE(query);
      EXPECT_EQ(query.error().message, c.error);
    } else {
      ASSERT_TRUE(query) << query.error().message;
      EXPECT_EQ(query->condition, c.condition);
    }
  }

  // The filter's condition, through the span schema; `||` of filters is one span's condition.
  const std::string text =
      "{status = error} || {name = \"o'x\"} | quantile_over_time(duration, "
      ".5, .99) by(kind, status, name, span.http.method, .http.url)";
  auto parsed = traceql::Parse(text, true);
  ASSERT_TRUE(parsed);
  auto query = MetricsQueryOf(*parsed, text);
  ASSERT_TRUE(query) << query.error().message;
  EXPECT_EQ(query->function, MetricsFunction::QuantileOverTime);
  // The order is kept as written, which matters because the statement names its columns q0, q1 by
  // position and the reply labels them the same way.
  EXPECT_EQ(query->quantiles, (std::vector<double>{0.5, 0.99}));
  // ASSERT is needed here: the lines below index up to by[4], and reading past a shorter vector is
  // undefined.
  ASSERT_EQ(query->by.size(), 5u);
  EXPECT_EQ(query->by[0].source, BySource::Kind);
  EXPECT_EQ(query->by[1].source, BySource::Status);
  EXPECT_EQ(query->by[2].source, BySource::Name);
  EXPECT_EQ(query->by[3].source, BySource::Tag);
  // The key loses its scope while the label keeps the attribute as the query wrote it; the key
  // serves the lookup in the stored tags and the label goes into the reply.
  EXPECT_EQ(query->by[3].tagKey, "http.method");
  EXPECT_EQ(query->by[3].label, "span.http.method");
  EXPECT_EQ(query->by[4].source, BySource::ViewTag);
  EXPECT_EQ(query->by[4].tagKey, "http.url");
  // Only features of the condition are checked, not its full text: the outer parenthesis, the OR
  // from || and the doubled quote. front() needs a non-empty string, so the query above has to
  // keep a filter that yields a condition.
  EXPECT_EQ(query->condition.front(), '(');
  EXPECT_NE(query->condition.find(" OR "), std::string::npos);
  EXPECT_NE(query->condition.find("'o''x'"), std::string::npos);
}

}  // namespace tempo_metrics_test
