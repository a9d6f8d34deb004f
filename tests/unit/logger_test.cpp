// The console line of the process logger, the duration text of request log lines, and the
// escaping of request text spliced into messages.
#include "platform/log/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <thread>

#include "support/scoped_time_zone.h"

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
       .write =
           [] { log::Info("the message", {log::F("status", 0), log::F("addr", "0.0.0.0:8080")}); },
       .pattern = "\x1b\\[34mINFO\x1b\\[0m\tunit/logger_test\\.cpp:[0-9]+\tthe message\t"
                  "\\{\"status\": 0, \"addr\": \"0\\.0\\.0\\.0:8080\"\\}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog captured;
    c.write();
    EXPECT_THAT(captured.text,
                testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\."
                                      "[0-9]{3}(Z|[+-][0-9]{4})\t" +
                                      c.pattern));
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
    testsupport::ScopedTimeZone zone(c.tz);
    CapturedLog captured;
    log::Info("zone");
    EXPECT_EQ(captured.text.substr(23, std::string_view(c.zone).size()), c.zone);
  }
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

// Standard error redirected to a file for the life of the object.
class StderrFile {
 public:
  StderrFile() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~StderrFile() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::fclose(file_);
  }
  // Everything written so far, once it holds `last` (or after 10 s).
  std::string WaitFor(std::string_view last) {
    std::string text;
    for (int i = 0; i < 1000 && text.find(last) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      text.assign(static_cast<size_t>(::lseek(::fileno(file_), 0, SEEK_END)), '\0');
      ::pread(::fileno(file_), text.data(), text.size(), 0);
    }
    return text;
  }

 private:
  FILE* file_;
  int saved_;
};

TEST(LoggerTest, EntriesAfterAnErrorKeepTheirOrderWhileItsTraceIsSymbolised) {
  StderrFile err;
  log::Info("before");
  log::Error("the error");
  log::Info("after 1");
  log::Warn("the warning");
  log::Info("after 2");
  std::string text = err.WaitFor("after 2\n");
  size_t before = text.find("\tbefore\n"), error = text.find("\tthe error\n"),
         trace = text.find("logger_test.cpp", error), after1 = text.find("\tafter 1\n"),
         warning = text.find("\tthe warning\n"), after2 = text.find("\tafter 2\n");
  ASSERT_NE(after2, std::string::npos) << text;
  EXPECT_LT(before, error) << text;
  EXPECT_LT(error, trace) << text;  // the trace follows its own line
  EXPECT_LT(trace, after1) << text;
  EXPECT_LT(after1, warning) << text;
  EXPECT_LT(warning, after2) << text;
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
