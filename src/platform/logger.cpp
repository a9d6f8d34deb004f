#include "platform/logger.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "platform/stack_trace.h"

namespace platform::log {
namespace {

std::mutex gMutex;
std::string* gSink = nullptr;  // guarded by gMutex

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::Debug: return "\x1b[35mDEBUG\x1b[0m";
    case Level::Info: return "\x1b[34mINFO\x1b[0m";
    case Level::Warn: return "\x1b[33mWARN\x1b[0m";
    case Level::Error: return "\x1b[31mERROR\x1b[0m";
    case Level::Fatal: return "\x1b[31mFATAL\x1b[0m";
  }
  return "";
}

// Local time with milliseconds and the zone as "Z" or "+hhmm".
void AppendTime(std::string& out) {
  tzset();  // cheap when TZ is unchanged; picks up a zone set after start-up
  auto now = std::chrono::system_clock::now();
  auto sinceEpoch = now.time_since_epoch();
  std::time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch).count();
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % 1000;
  if (millis < 0) millis += 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}",
                 local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                 local.tm_min, local.tm_sec, millis);
  long offset = local.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  fmt::format_to(std::back_inserter(out), "{}{:02}{:02}", sign, offset / 3600,
                 offset % 3600 / 60);
}

// "dir/file:line": the last directory and the file name of the logging statement.
void AppendCaller(std::string& out, const std::source_location& loc) {
  std::string_view file = loc.file_name();
  size_t last = file.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    size_t previous = file.rfind('/', last - 1);
    if (previous != std::string_view::npos) file.remove_prefix(previous + 1);
  }
  fmt::format_to(std::back_inserter(out), "{}:{}", file, loc.line());
}

void AppendFields(std::string& out, Fields fields) {
  out.push_back('{');
  bool first = true;
  for (const auto& f : fields) {
    if (!first) out.append(", ");
    first = false;
    json::AppendEscaped(out, f.key);
    out.append(": ");
    out.append(f.json);
  }
  out.push_back('}');
}

// The frames from the logging statement outwards; the logger's own frames are left out.
void AppendStack(std::string& out) {
  AppendStackTrace(out, {"platform/logger.cpp", "platform/logger.h"});
}

void WriteAll(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

void Emit(Level level, std::string_view message, Fields fields, const std::source_location& loc) {
  std::string line;
  line.reserve(128 + message.size());
  AppendTime(line);
  line.push_back('\t');
  line.append(LevelText(level));
  line.push_back('\t');
  AppendCaller(line, loc);
  line.push_back('\t');
  line.append(message);
  if (fields.size() > 0) {
    line.push_back('\t');
    AppendFields(line, fields);
  }
  if (level >= Level::Warn) AppendStack(line);
  line.push_back('\n');

  std::lock_guard lock(gMutex);
  if (gSink) {
    gSink->append(line);
  } else {
    WriteAll(line);
  }
  if (level == Level::Fatal) {
    // Nothing else runs: no destructors, no exit handlers, no other thread gets another line out.
    std::_Exit(1);
  }
}

void AppendInt(std::string& reversed, uint64_t v) {
  do {
    reversed.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  } while (v > 0);
}

// Appends the `precision` lowest decimal digits of v as a fraction (trailing zeros dropped,
// no point when all are zero) and returns the remaining integer part.
uint64_t AppendFraction(std::string& reversed, uint64_t v, int precision) {
  bool print = false;
  for (int i = 0; i < precision; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) reversed.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) reversed.push_back('.');
  return v;
}

}  // namespace

void Write(Level level, std::string_view message, Fields fields, const std::source_location& loc) {
  WarmStackTraces();
  Emit(level, message, fields, loc);
}

void Fatal(std::string_view msg, Fields fields, std::source_location loc) {
  Emit(Level::Fatal, msg, fields, loc);
  std::_Exit(1);  // not reached: Emit ends the process for a fatal entry
}

std::string DurationText(int64_t nanoseconds) {
  // Built back to front: unit, fraction, integer part.
  bool negative = nanoseconds < 0;
  uint64_t u = negative ? 0 - static_cast<uint64_t>(nanoseconds) : static_cast<uint64_t>(nanoseconds);
  std::string r;
  constexpr uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  if (u < kSecond) {
    if (u == 0) return "0s";
    int precision = 0;
    if (u < kMicro) {
      r = "sn";
    } else if (u < kMilli) {
      r = "s\xb5\xc2";  // "µs" reversed byte-wise
      precision = 3;
    } else {
      r = "sm";
      precision = 6;
    }
    u = AppendFraction(r, u, precision);
    AppendInt(r, u);
  } else {
    r = "s";
    u = AppendFraction(r, u, 9);
    AppendInt(r, u % 60);
    u /= 60;
    if (u > 0) {
      r.push_back('m');
      AppendInt(r, u % 60);
      u /= 60;
      if (u > 0) {
        r.push_back('h');
        AppendInt(r, u);
      }
    }
  }
  if (negative) r.push_back('-');
  return std::string(r.rbegin(), r.rend());
}

std::string Sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c < 0x20 || c == 0x7f) {
      out.append(fmt::format("\\x{:02x}", c));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void SetSinkForTest(std::string* sink) {
  std::lock_guard lock(gMutex);
  gSink = sink;
}

}  // namespace platform::log
