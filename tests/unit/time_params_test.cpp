// Time parameters: the checks and texts that every endpoint parser shares.
#include "api_v1/time_params.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "support/scoped_time_zone.h"

namespace {

// Only rawQuery is set, still percent-encoded, so splitting and decoding are left to the parser
// under test.
platform::http::Request WithQuery(std::string q) {
  platform::http::Request r;
  r.rawQuery = std::move(q);
  return r;
}

}  // namespace

// The text is written in the process's time zone. TZ values carry the POSIX sign, the reverse of
// the printed one: IST-05:30 prints +05:30 and EST5 prints -05:00. Seconds round down and the
// fraction stays positive, so -1'500'000'000 is second -2 plus 500'000'000 ns, 23:59:58.5.
// Trailing zeros of the fraction are dropped.
TEST(TimeBoundText, ZonesFractionsAndNegativeInstants) {
  struct Case {
    const char* tz;
    int64_t nanos;
    const char* want;
  };
  const Case cases[] = {
      {"UTC0", 0, "1970-01-01T00:00:00Z"},
      {"IST-05:30", 0, "1970-01-01T05:30:00+05:30"},
      {"UTC0", 100, "1970-01-01T00:00:00.0000001Z"},
      {"UTC0", -1, "1969-12-31T23:59:59.999999999Z"},
      {"UTC0", -1'500'000'000, "1969-12-31T23:59:58.5Z"},
      {"EST5", 1'611'136'800'000'000'000, "2021-01-20T05:00:00-05:00"},
      {"UTC0", INT64_MAX, "2262-04-11T23:47:16.854775807Z"},
      {"UTC0", INT64_MIN, "1677-09-21T00:12:43.145224192Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The zone has to be in force before TimeBoundText runs, since the call takes no zone of its
    // own. Being local to the loop body, the object is destroyed before the next row builds
    // another.
    testsupport::ScopedTimeZone zone(c.tz);
    EXPECT_EQ(api_v1::TimeBoundText({c.nanos}), c.want);
  }
}

// The remainder is dropped on both sides of zero: -90 / 60 gives -1, where rounding down would
// give -2. Nothing carries into a larger unit, so 3600 seconds stay PT60M and 86400 stay PT24H.
TEST(Periods, TruncateTowardZero) {
  EXPECT_EQ(api_v1::MinutePeriod(59), "PT0M");
  EXPECT_EQ(api_v1::MinutePeriod(90), "PT1M");
  EXPECT_EQ(api_v1::MinutePeriod(-90), "PT-1M");
  EXPECT_EQ(api_v1::MinutePeriod(3600), "PT60M");
  EXPECT_EQ(api_v1::HourPeriod(3600), "PT1H");
  EXPECT_EQ(api_v1::HourPeriod(5400), "PT1H");
  EXPECT_EQ(api_v1::HourPeriod(86400), "PT24H");
  EXPECT_EQ(api_v1::HourPeriod(60), "PT0H");
  EXPECT_EQ(api_v1::HourPeriod(-3600), "PT-1H");
}

// The lowest instant is second -9'223'372'037 plus 145'224'192 ns, and that second times 10^9 is
// already below INT64_MIN before the fraction is added. The offset counts in the range check:
// 01:47 on 2262-04-12 fits with +02:00, while 23:47 the day before does not with -00:01.
TEST(ParseRfc3339, InstantsWithOffsetsAndFractions) {
  struct Case {
    const char* text;
    bool ok;
    int64_t want;
  };
  const Case cases[] = {
      {"2021-01-20T10:00:00.000Z", true, 1'611'136'800'000'000'000},
      {"2021-01-20T12:00:00+02:00", true, 1'611'136'800'000'000'000},
      {"2021-01-20T10:00:00Z", true, 1'611'136'800'000'000'000},
      {"1969-12-31T23:59:59.999999999Z", true, -1},
      // The ends of the 64-bit nanosecond range, and just past them; offsets move the instant.
      {"2262-04-11T23:47:16.854775807Z", true, INT64_MAX},
      {"2262-04-11T23:47:16.854775808Z", false, 0},
      {"2262-04-12T01:47:16.854775807+02:00", true, INT64_MAX},
      {"2262-04-11T23:47:16.854775807-00:01", false, 0},
      {"1677-09-21T00:12:43.145224192Z", true, INT64_MIN},
      {"1677-09-21T00:12:43.145224191Z", false, 0},
      {"1677-09-20T23:12:43.145224192-01:00", true, INT64_MIN},
      {"1677-09-21T00:12:43.145224192+00:01", false, 0},
      {"1677-09-21T00:12:44Z", true, -9'223'372'036'000'000'000},
      {"9999-12-31T00:00:00Z", false, 0},
      // Days past the month's end, with the leap years of the Gregorian calendar.
      {"2021-02-30T00:00:00Z", false, 0},
      {"2021-04-31T00:00:00Z", false, 0},
      {"2021-13-01T00:00:00Z", false, 0},
      {"2023-02-29T00:00:00Z", false, 0},
      {"2024-02-29T00:00:00Z", true, 1'709'164'800'000'000'000},
      {"2000-02-29T00:00:00Z", true, 951'782'400'000'000'000},
      {"2100-02-29T00:00:00Z", false, 0},
      {"2021-12-31T23:59:59Z", true, 1'640'995'199'000'000'000},
      {"2021-01-20T10:00:00.1234567891Z", false, 0},
      {"2021-01-20 10:00:00Z", false, 0},
      {"2021-01-20T10:00:00", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = platform::ParseRfc3339(c.text);
    // ASSERT ends the test on a mismatch, so the dereference below cannot read an empty result.
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

// A raw + decodes to a space, so +7 is refused just as %207 is; a plus sign has to come as %2B.
// The first value of a repeated name counts, even an empty one: "start=&start=5" is missing, not
// 5.
TEST(ParseTime, ChecksAndMessages) {
  struct Case {
    const char* query;
    const char* error;  // empty: success
    int64_t want;
  };
  const Case cases[] = {
      {"start=100", "", 100},
      {"start=-5", "", -5},
      {"start=%2B7", "", 7},
      {"start=9223372036854775807", "", INT64_MAX},
      {"start=-9223372036854775808", "", INT64_MIN},
      {"start=&start=5", "start param missing in query", 0},
      {"", "start param missing in query", 0},
      {"start=+7", "start param is not in correct timestamp format", 0},
      {"start=1.5e18", "start param is not in correct timestamp format", 0},
      {"start=12.5", "start param is not in correct timestamp format", 0},
      {"start=%207", "start param is not in correct timestamp format", 0},
      {"start=9223372036854775808", "start param is not in correct timestamp format", 0},
      {"start=1_000", "start param is not in correct timestamp format", 0},
      {"start=3&start=4", "", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = WithQuery(c.query);
    auto got = api_v1::parseTime("start", r);
    if (*c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(got->nanos, c.want);
    }
  }
}

TEST(ParseStepAndTimestamp, Messages) {
  auto missing = WithQuery("x=1");
  EXPECT_EQ(api_v1::parseStep(missing).error().message, "step param missing in query");
  auto bad = WithQuery("step=abc");
  EXPECT_EQ(api_v1::parseStep(bad).error().message, "step param is not in correct format");
  auto ok = WithQuery("step=-90");
  EXPECT_EQ(api_v1::parseStep(ok).value(), -90);

  // parseTimestamp returns the decoded text without trimming it or reading a number: %20 and the
  // raw space both stay, giving two spaces before 12.
  auto dur = WithQuery("minDuration=%20 12");
  EXPECT_EQ(api_v1::parseTimestamp("minDuration", dur).value(), "  12");
  EXPECT_EQ(api_v1::parseTimestamp("maxDuration", dur).error().message,
            "maxDuration param missing in query");
}
