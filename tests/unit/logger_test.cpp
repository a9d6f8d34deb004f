// The console line of the process logger, the duration text of request log lines, and the
// escaping of request text spliced into messages.
#include "platform/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>

namespace {

namespace log = platform::log;

struct CapturedLog {
  std::string text;
  CapturedLog() { log::SetSinkForTest(&text); }
  ~CapturedLog() { log::SetSinkForTest(nullptr); }
};

TEST(LoggerTest, LineElementsAreTabSeparated) {
  struct Case {
    const char* name;
    std::function<void()> write;
    std::string pattern;  // after "<time>\t"
  };
  const Case cases[] = {
      {.name = "debug without fields ends after the message",
       .write = [] { log::Debug("the message"); },
       .pattern = "\x1b\\[35mDEBUG\x1b\\[0m\tunit/logger_test\\.cpp:[0-9]+\tthe message\n"},
      {.name = "info with fields as one JSON object",
       .write = [] { log::Info("the message", {log::F("status", 0), log::F("addr", "0.0.0.0:8080")}); },
       .pattern = "\x1b\\[34mINFO\x1b\\[0m\tunit/logger_test\\.cpp:[0-9]+\tthe message\t"
                  "\\{\"status\": 0, \"addr\": \"0\\.0\\.0\\.0:8080\"\\}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog captured;
    c.write();
    EXPECT_THAT(captured.text,
                testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\."
                                      "[0-9]{3}(Z|[+-][0-9]{4})\t" + c.pattern));
  }
}

TEST(LoggerTest, TimeCarriesTheLocalZoneOffset) {
  struct Case {
    const char* tz;
    const char* zone;  // how the line's time ends
  };
  const Case cases[] = {{"UTC0", "Z\t"}, {"IST-5:30", "+0530\t"}, {"EST5", "-0500\t"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    CapturedLog captured;
    log::Info("zone");
    EXPECT_EQ(captured.text.substr(23, std::string_view(c.zone).size()), c.zone);
  }
  setenv("TZ", "UTC0", 1);
  tzset();
}

TEST(LoggerTest, WarnAndAboveCarryAStackTraceBeforeTheFinalLineFeed) {
  CapturedLog captured;
  log::Info("plain");
  log::Error("failed", {log::F("error", "boom")});
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = captured.text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(captured.text.substr(start, end - start));
  }
  ASSERT_GE(lines.size(), 3u);
  EXPECT_THAT(lines[0], testing::EndsWith("\tplain"));
  EXPECT_THAT(lines[1], testing::EndsWith("\tfailed\t{\"error\": \"boom\"}"));
  // The first frame is the test that logged, not the logger itself.
  EXPECT_THAT(lines[2], testing::HasSubstr("logger_test.cpp"));
  EXPECT_THAT(captured.text, testing::EndsWith("\n"));
  EXPECT_THAT(captured.text, testing::Not(testing::EndsWith("\n\n")));
}

TEST(LoggerDeathTest, FatalWritesItsLineAndExitsWithStatusOne) {
  EXPECT_EXIT(log::Fatal("Received OS Interrupt Signal ... "), testing::ExitedWithCode(1),
              "FATAL.*\tReceived OS Interrupt Signal \\.\\.\\. \n");
}

TEST(DurationTextTest, WritesTheLargestFittingUnit) {
  struct Case {
    int64_t nanos;
    const char* text;
  };
  const Case cases[] = {
      {0, "0s"},
      {250, "250ns"},
      {1000, "1µs"},
      {250750, "250.75µs"},
      {1500000, "1.5ms"},
      {999999999, "999.999999ms"},
      {1000000000, "1s"},
      {1500000000, "1.5s"},
      {90000000000, "1m30s"},
      {7200000000000, "2h0m0s"},
      {3723000000001, "1h2m3.000000001s"},
      {-1500000, "-1.5ms"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nanos);
    EXPECT_EQ(log::DurationText(c.nanos), c.text);
  }
}

TEST(SanitizeTest, ControlCharactersCannotStartAForgedLine) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"svc", "svc"},
      {"a\nINFO fake", "a\\nINFO fake"},
      {"a\r\n", "a\\r\\n"},
      {std::string("\x1b[31m\t\x7f\0", 8), "\\x1b[31m\\x09\\x7f\\x00"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(log::Sanitize(c.in), c.out);
  }
}

}  // namespace
