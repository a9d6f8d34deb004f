// The console and JSON lines of the process logger, the duration text of request log lines, and
// the escaping of request text spliced into messages.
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
#include <vector>

#include "platform/json/value.h"
#include "support/scoped_time_zone.h"

// Values in failure messages as their JSON text.
namespace platform::json {
void PrintTo(const Value& value, std::ostream* os) { *os << Encode(value); }
}  // namespace platform::json

namespace {

namespace log = platform::log;
namespace json = platform::json;

struct CapturedLog {
  std::string text;
  CapturedLog() { log::SetSinkForTest(&text); }
  ~CapturedLog() { log::SetSinkForTest(nullptr); }
};

// The JSON form for the life of the object, the console form again after it.
struct JsonFormat {
  JsonFormat() { log::SetFormat(log::Format::Json); }
  ~JsonFormat() { log::SetFormat(log::Format::Console); }
};

// The text's lines, each without its line feed; a text that does not end in one is a test failure.
std::vector<std::string> Lines(const std::string& text) {
  EXPECT_THAT(text, testing::EndsWith("\n"));
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// One JSON line as the object a collector reads; an empty object when it does not parse.
json::Object ParsedLine(const std::string& line) {
  auto parsed = json::Parse(line);
  EXPECT_TRUE(parsed && parsed->kind() == json::Value::Kind::Object) << line;
  if (!parsed || parsed->kind() != json::Value::Kind::Object) return {};
  return parsed->asObject();
}

std::vector<std::string> Keys(const json::Object& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object) keys.push_back(key);
  return keys;
}

constexpr const char* kConsoleTime =
    "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}(Z|[+-][0-9]{4})";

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
    EXPECT_THAT(captured.text, testing::MatchesRegex(std::string(kConsoleTime) + "\t" + c.pattern));
  }
}

TEST(LoggerTest, EachEntryTakesTheFormSetWhenItIsMade) {
  CapturedLog captured;
  {
    JsonFormat json;
    log::Info("first");
  }
  log::Info("second");
  log::SetFormat(log::Format::Json);
  log::Info("third");
  log::SetFormat(log::Format::Console);
  auto lines = Lines(captured.text);
  ASSERT_EQ(lines.size(), 3u) << captured.text;
  EXPECT_THAT(lines[0], testing::StartsWith("{\"ts\":"));
  EXPECT_THAT(lines[1], testing::MatchesRegex(std::string(kConsoleTime) +
                                              "\t\x1b\\[34mINFO\x1b\\[0m\t"
                                              "unit/logger_test\\.cpp:[0-9]+\tsecond"));
  EXPECT_THAT(lines[2], testing::StartsWith("{\"ts\":"));
}

TEST(LoggerJsonTest, EachEntryIsOneObjectWithItsMembersInOrder) {
  struct Case {
    const char* name;
    std::function<void()> write;
    const char* level;
    std::string msg;
    json::Object fields = {};  // the members between "msg" and "stacktrace", as a reader gets them
    bool stacktrace;
  };
  // A NUL among them, and a byte that is not UTF-8, which the reader gets as U+FFFD.
  constexpr char kHostile[] = "a\nb \"q\" \\ \t\r\x01\x1b[31m\0<&>\xff";
  constexpr char kHostileRead[] = "a\nb \"q\" \\ \t\r\x01\x1b[31m\0<&>\xef\xbf\xbd";
  const std::string hostile(kHostile, sizeof kHostile - 1);
  const Case cases[] = {
      {.name = "debug without fields",
       .write = [] { log::Debug("the message"); },
       .level = "debug",
       .msg = "the message",
       .stacktrace = false},
      {.name = "info with fields as members",
       .write =
           [] {
             log::Info("the message", {log::F("status", 0), log::F("addr", "0.0.0.0:8080"),
                                       log::F("tags", std::vector<std::string>{"a", "b"})});
           },
       .level = "info",
       .msg = "the message",
       .fields = {{"status", 0.0}, {"addr", "0.0.0.0:8080"}, {"tags", json::Array{"a", "b"}}},
       .stacktrace = false},
      {.name = "warn carries a stack trace",
       .write = [] { log::Warn("careful"); },
       .level = "warn",
       .msg = "careful",
       .stacktrace = true},
      {.name = "error carries its fields, then the stack trace",
       .write = [] { log::Error("failed", {log::F("error", "boom")}); },
       .level = "error",
       .msg = "failed",
       .fields = {{"error", "boom"}},
       .stacktrace = true},
      {.name = "control characters, quotes and invalid UTF-8 in the message stay on the line",
       .write = [&hostile] { log::Info(hostile); },
       .level = "info",
       .msg = std::string(kHostileRead, sizeof kHostileRead - 1),
       .stacktrace = false},
      {.name = "fields named like the entry's own members are prefixed",
       .write =
           [] {
             log::Info("real", {log::F("msg", "forged"), log::F("ts", 1), log::F("level", "x"),
                                log::F("caller", "y"), log::F("stacktrace", "z"),
                                log::F("message", "kept")});
           },
       .level = "info",
       .msg = "real",
       .fields = {{"fields.msg", "forged"},
                  {"fields.ts", 1.0},
                  {"fields.level", "x"},
                  {"fields.caller", "y"},
                  {"fields.stacktrace", "z"},
                  {"message", "kept"}},
       .stacktrace = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog captured;
    JsonFormat format;
    c.write();
    auto lines = Lines(captured.text);
    ASSERT_EQ(lines.size(), 1u) << captured.text;
    EXPECT_EQ(lines[0].find('\x1b'), std::string::npos) << "a raw escape (colour) in the line";
    json::Object entry = ParsedLine(lines[0]);

    std::vector<std::string> keys = {"ts", "level", "caller", "msg"};
    for (const auto& [key, value] : c.fields) keys.push_back(key);
    if (c.stacktrace) keys.push_back("stacktrace");
    ASSERT_EQ(Keys(entry), keys) << lines[0];

    EXPECT_EQ(entry[1].second, json::Value(c.level));
    EXPECT_THAT(entry[2].second.asString(), testing::MatchesRegex("unit/logger_test\\.cpp:[0-9]+"));
    EXPECT_EQ(entry[3].second, json::Value(c.msg));
    for (size_t i = 0; i < c.fields.size(); ++i) {
      EXPECT_EQ(entry[4 + i].second, c.fields[i].second) << c.fields[i].first;
    }
    if (c.stacktrace) {
      // Frames one per line within the string, from the logging statement outwards.
      const std::string& trace = entry.back().second.asString();
      EXPECT_THAT(trace, testing::StartsWith(" 0# "));
      EXPECT_THAT(trace.substr(0, trace.find('\n')), testing::HasSubstr("logger_test.cpp"));
      EXPECT_THAT(trace, testing::Not(testing::HasSubstr("log/logger.cpp")));
    }
  }
}

// An entry's message and field values share LogMaxEntryBytes: an entry past it has its longest
// pieces cut at a character's boundary, with the marker, and its JSON line still reads.
TEST(LoggerTest, EntryOverTheLimitIsCutAtACharacterWithAMarker) {
  struct Limit {
    Limit() { log::SetMaxEntryBytes(1024); }
    ~Limit() { log::SetMaxEntryBytes(log::kDefaultMaxEntryBytes); }
  } limit;
  auto repeat = [](std::string_view piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out.append(piece);
    return out;
  };
  const std::string e = "\xc3\xa9";  // é
  struct Case {
    const char* name;
    std::function<void()> write;
    std::string msg;
    json::Object fields = {};
  };
  const Case cases[] = {
      {.name = "at the limit nothing is cut",
       .write = [] { log::Info(std::string(1021, 'm'), {log::F("k", "v")}); },
       .msg = std::string(1021, 'm'),
       .fields = {{"k", "v"}}},
      {.name = "a long message is cut, a short field kept whole",
       .write = [] { log::Info(std::string(3000, 'm'), {log::F("status", 500)}); },
       .msg = std::string(1021, 'm') + "\u2026 (1979 bytes cut)",
       .fields = {{"status", 500.0}}},
      {.name = "the cut backs off to the start of a two-byte character",
       .write = [&] { log::Info("x" + repeat(e, 1000)); },
       .msg = "x" + repeat(e, 511) + "\u2026 (978 bytes cut)"},
      {.name = "a Druid error body in the error field is cut inside its string, not in an escape",
       .write = [] { log::Error("", {log::F("error", std::string(2000, '<'))}); },
       .msg = "",
       // "<" is written \u003c: 170 of them fit in 1,024 bytes, the 10,980 bytes of the rest go.
       .fields = {{"error", std::string(170, '<') + "\u2026 (10980 bytes cut)"}}},
      {.name = "a value of another kind becomes the string of its text",
       .write = [] { log::Info("m", {log::F("ids", std::vector<int>(1000, 7))}); },
       .msg = "m",
       .fields = {{"ids", "[" + repeat("7,", 511) + "\u2026 (978 bytes cut)"}}},
      {.name = "two long pieces share the limit equally",
       .write =
           [] { log::Info(std::string(2000, 'm'), {log::F("error", std::string(2000, 'e'))}); },
       .msg = std::string(512, 'm') + "\u2026 (1488 bytes cut)",
       .fields = {{"error", std::string(512, 'e') + "\u2026 (1488 bytes cut)"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog captured;
    c.write();
    {
      JsonFormat format;
      c.write();
    }
    auto lines = Lines(captured.text);
    ASSERT_GE(lines.size(), 2u) << captured.text;
    // The console line: time, level, caller, then the message up to its fields' tab.
    const std::string& console = lines[0];
    size_t start = 0;
    for (int tab = 0; tab < 3; ++tab) start = console.find('\t', start) + 1;
    EXPECT_EQ(console.substr(start, console.find('\t', start) - start), c.msg);
    const std::string& jsonLine = lines.back();
    json::Object entry = ParsedLine(jsonLine);
    ASSERT_GE(entry.size(), 4u + c.fields.size()) << jsonLine;
    EXPECT_EQ(entry[3].second, json::Value(c.msg));
    for (size_t i = 0; i < c.fields.size(); ++i) {
      EXPECT_EQ(entry[4 + i].first, c.fields[i].first);
      EXPECT_EQ(entry[4 + i].second, c.fields[i].second) << c.fields[i].first;
    }
  }
}

TEST(LoggerDeathTest, FatalInJsonIsOneLineWithItsStackTrace) {
  JsonFormat format;
  EXPECT_EXIT(
      log::Fatal("the end", {log::F("signal", 15)}), testing::ExitedWithCode(1),
      "^\\{\"ts\":\"[^\"]+\",\"level\":\"fatal\",\"caller\":\"unit/logger_test\\.cpp:[0-9]+\","
      "\"msg\":\"the end\",\"signal\":15,\"stacktrace\":\" 0# "
      "[^\n]*logger_test\\.cpp[^\n]*\"\\}\n$");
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

TEST(LoggerJsonTest, TimeIsRfc3339WithTheConsolesZoneAndAColonInTheOffset) {
  struct Case {
    const char* tz;
    const char* zone;
  };
  const Case cases[] = {{"UTC0", "Z"}, {"IST-5:30", "\\+05:30"}, {"EST5", "-05:00"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    testsupport::ScopedTimeZone zone(c.tz);
    CapturedLog captured;
    JsonFormat format;
    log::Info("zone");
    json::Object entry = ParsedLine(Lines(captured.text).at(0));
    ASSERT_FALSE(entry.empty());
    EXPECT_THAT(entry[0].second.asString(),
                testing::MatchesRegex(std::string("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:"
                                                  "[0-9]{2}\\.[0-9]{3}") +
                                      c.zone));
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

// Threads that log at once: one writes while the others queue, and it writes what they queued;
// no line is lost, cut or overtaken by a later one of the same thread, a trace among them included.
TEST(LoggerTest, ConcurrentEntriesAreWholeAndEachThreadsInItsOrder) {
  StderrFile err;
  constexpr int kThreads = 8, kEntries = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEntries; ++i) {
        if (t == 0 && i == kEntries / 2) log::Error("mid-way error");
        log::Info("t" + std::to_string(t) + " n" + std::to_string(i));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  log::Info("all done");
  std::string text = err.WaitFor("\tall done\n");
  std::vector<int> next(kThreads, 0);
  int errors = 0;
  for (const auto& line : Lines(text)) {
    int t = 0, i = 0;
    size_t at = line.find("\tt");
    if (at != std::string::npos && std::sscanf(line.c_str() + at, "\tt%d n%d", &t, &i) == 2) {
      ASSERT_EQ(i, next[t]) << "thread " << t << " in:\n" << line;
      ++next[t];
    } else if (line.find("\tmid-way error") != std::string::npos) {
      ++errors;
    }
  }
  EXPECT_EQ(errors, 1);
  EXPECT_THAT(next, testing::Each(kEntries));
}

TEST(LoggerJsonTest, EntriesAfterAnErrorKeepTheirOrderAndEachIsCompleteOnItsLine) {
  StderrFile err;
  JsonFormat format;
  log::Info("before");
  log::Error("the error");
  log::Info("after 1");
  log::Warn("the warning");
  log::Info("after 2");
  std::string text = err.WaitFor("\"msg\":\"after 2\"}\n");
  std::vector<std::string> messages, traced;
  for (const auto& line : Lines(text)) {
    json::Object entry = ParsedLine(line);
    if (entry.size() < 4) continue;  // failed already
    messages.push_back(entry[3].second.asString());
    if (entry.back().first == "stacktrace") traced.push_back(messages.back());
  }
  EXPECT_THAT(messages,
              testing::ElementsAre("before", "the error", "after 1", "the warning", "after 2"))
      << text;
  EXPECT_THAT(traced, testing::ElementsAre("the error", "the warning")) << text;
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
