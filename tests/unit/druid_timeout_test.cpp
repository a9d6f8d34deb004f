// The DruidTimeout setting: seconds in, nanoseconds out, anything unusable falls back to the
// clients' default (0).
#include "constants/druid_timeout.h"

#include <gtest/gtest.h>

namespace {

TEST(DruidTimeout, SecondsOrDefault) {
  struct Case {
    const char* text;
    int64_t want;
  };
  const Case cases[] = {
      {.text = "", .want = 0},
      {.text = "60", .want = 60'000'000'000},
      {.text = "0.5", .want = 500'000'000},
      {.text = "1.25", .want = 1'250'000'000},
      {.text = "0", .want = 0},
      {.text = "-3", .want = 0},
      {.text = "2s", .want = 0},
      {.text = " 2", .want = 0},
      {.text = "1e3", .want = 0},
      {.text = "nan", .want = 0},
      {.text = "86401", .want = 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(constants::ParseDruidTimeout(c.text), c.want);
  }
}

}  // namespace
