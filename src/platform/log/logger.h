// The process-wide logger: one console line per entry on standard error,
//   time \t LEVEL \t dir/file:line \t message [\t {"field": value, ...}]
// with a stack trace after warn-level-and-above entries, or, for log collectors, one JSON object
// per entry and line (see Format). Safe for use from any thread; entries
// never interleave within a line, and are written in the order they were made. An entry with a
// stack trace is written by a writer thread, so that its caller does not wait for the trace's
// symbols; it may appear just after the caller has moved on. A fatal entry is written after
// every entry before it, and then the process exits with status 1.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>

#include "platform/json/encode.h"

namespace platform::log {

enum class Level { Debug, Info, Warn, Error, Fatal };

// One named field; its value is held already encoded as JSON.
struct Field {
  std::string key;
  std::string json;
};

template <class T>
Field F(std::string_view key, const T& value) {
  return Field{std::string(key), json::Encode(value)};
}
inline Field F(std::string_view key, const char* value) {
  return Field{std::string(key), json::Encode(std::string(value))};
}

using Fields = std::initializer_list<Field>;

// Console: the line above, the level in ANSI colour, the zone as "Z" or "+hhmm".
// Json: one compact object per line, no colour, members in this order:
//   {"ts":"2026-12-20T15:40:18.123+01:00","level":"info","caller":"dir/file:line","msg":"...",
//    <each field as a member>, "stacktrace":"..."}
// with the time in the console's zone (still "Z" where the offset is zero) and "stacktrace" on
// warn-level-and-above entries only, its frames separated by line feeds within the string.
enum class Format { Console, Json };

// Meant to be set once, first thing at start-up; an entry takes the form set when it is made.
void SetFormat(Format format);

// The most bytes that one entry's message and field values hold together (each field value
// counted as its JSON text). An entry over it has its longest pieces cut, each to an equal share
// of what the shorter ones leave, at a UTF-8 character's boundary (a string value inside its
// quotes, after no part of an escape; a value of another kind becomes a string first), with
// "… (N bytes cut)" where the cut is. So no caller can make one entry much bigger than this,
// whatever text it carries, and a JSON line stays JSON. Set at start-up; this by default.
inline constexpr size_t kDefaultMaxEntryBytes = 65536;
void SetMaxEntryBytes(size_t bytes);

void Write(Level level, std::string_view message, Fields fields, const std::source_location& loc);

inline void Debug(std::string_view msg, Fields fields = {},
                  std::source_location loc = std::source_location::current()) {
  Write(Level::Debug, msg, fields, loc);
}
inline void Info(std::string_view msg, Fields fields = {},
                 std::source_location loc = std::source_location::current()) {
  Write(Level::Info, msg, fields, loc);
}
inline void Warn(std::string_view msg, Fields fields = {},
                 std::source_location loc = std::source_location::current()) {
  Write(Level::Warn, msg, fields, loc);
}
inline void Error(std::string_view msg, Fields fields = {},
                  std::source_location loc = std::source_location::current()) {
  Write(Level::Error, msg, fields, loc);
}
[[noreturn]] void Fatal(std::string_view msg, Fields fields = {},
                        std::source_location loc = std::source_location::current());

// Text of a duration in log lines: "0s", "250ns", "250.75µs", "1.5ms", "1m30s", "2h0m0s".
std::string DurationText(int64_t nanoseconds);

// Request text spliced into a message (a service name, a statement) is passed through this,
// so that a line feed in it cannot start a forged log line.
std::string Sanitize(std::string_view text);

// Tests capture the output; nullptr restores standard error.
void SetSinkForTest(std::string* sink);

}  // namespace platform::log
