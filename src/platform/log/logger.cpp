#include "platform/log/logger.h"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "platform/log/stack_trace.h"

namespace platform::log {
namespace {

// An entry made but not yet written: its text up to the stack trace, and the trace's addresses.
struct Pending {
  std::string line;
  std::optional<CapturedStack> stack;
  bool fatal = false;
  bool json = false;  // the line is an object still open: the trace, if any, and "}" follow
};

// Entries are written in the order they were made. A warn-level entry, and every entry made while
// one is still unwritten, goes to a writer thread, which symbolises its stack trace: the first
// trace through a code path reads debug data (tens of milliseconds, seconds under a sanitizer),
// and the I/O thread that logged it must not hold up its other connections for that. Any other
// entry is written by the thread that made it, outside the lock: entries made meanwhile by other
// threads are queued, and the writing thread writes them too, in one write, once its own is out.
// So under load a line costs a lock held for a queue push, not for a system call.
struct Writer {
  std::mutex mutex;
  // The writer thread waits on its own condition, so that the lines that others write do not
  // wake it: it is woken only when an entry is queued that nobody is about to write.
  std::condition_variable forWriterThread;
  std::condition_variable changed;  // room in the queue, or nothing left to write
  std::deque<Pending> queue;        // guarded by mutex
  size_t queuedBytes = 0;           // guarded by mutex
  // Guarded by mutex: some thread (the writer thread, or one that logged) is writing; whoever
  // it is takes the queue's next entries when done, so nothing overtakes what it holds.
  bool writing = false;
  std::string* sink = nullptr;  // guarded by mutex; tests write there, at once, on their thread
  bool threadStarted = false;   // guarded by mutex
};

// Past this much unwritten text a caller waits, as it would for a blocked standard error.
constexpr size_t kMaxQueuedBytes = 8 << 20;

// Atomic although it is set before any other thread logs: tests switch it between entries.
std::atomic<Format> gFormat{Format::Console};
std::atomic<size_t> gMaxEntryBytes{kDefaultMaxEntryBytes};

using FieldList = std::span<const Field>;

// Where a piece was cut, and how much went ("\xe2\x80\xa6" is "…").
std::string CutMarker(size_t cut) { return fmt::format("\xe2\x80\xa6 ({} bytes cut)", cut); }

// The longest start of `text` within `keep` bytes that ends at a UTF-8 character's boundary.
size_t Utf8Prefix(std::string_view text, size_t keep) {
  if (keep >= text.size()) return text.size();
  size_t end = keep;
  // Back over the continuation bytes (10xxxxxx) of the character the cut falls in.
  for (int i = 0; i < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80; ++i)
    --end;
  return end;
}

// The JSON string `quoted` ("..." as the writer writes it) with at most `keep` bytes of what is
// between its quotes: cut before an escape or a character that would pass it, marker inside.
std::string CutJsonString(std::string_view quoted, size_t keep) {
  const std::string_view inner = quoted.substr(1, quoted.size() - 2);
  size_t end = 0;
  while (end < inner.size()) {
    const auto c = static_cast<unsigned char>(inner[end]);
    size_t length = 1;
    if (c == '\\') {
      length = end + 1 < inner.size() && inner[end + 1] == 'u' ? 6 : 2;
    } else if (c >= 0xf0) {
      length = 4;
    } else if (c >= 0xe0) {
      length = 3;
    } else if (c >= 0xc0) {
      length = 2;
    }
    if (end + length > keep) break;
    end += length;
  }
  end = std::min(end, inner.size());
  std::string out;
  out.reserve(end + 32);
  out.push_back('"');
  out.append(inner.substr(0, end));
  out.append(CutMarker(inner.size() - end));
  out.push_back('"');
  return out;
}

// A field value's JSON text cut to about `keep` bytes, still one JSON value: a string is cut
// inside its quotes; any other value (an object, a list) is written as the string of its text.
std::string CutFieldValue(std::string_view json, size_t keep) {
  if (json.size() >= 2 && json.front() == '"' && json.back() == '"') {
    return CutJsonString(json, keep);
  }
  std::string quoted;
  json::AppendEscaped(quoted, json);
  return CutJsonString(quoted, keep);
}

// An entry's message and fields within gMaxEntryBytes: the ones given when they fit, else the
// cut copies this holds.
struct Bounded {
  std::string_view message;
  FieldList fields;
  std::string cutMessage;
  std::vector<Field> cutFields;

  Bounded(const Bounded&) = delete;  // the views may point into the copies
  Bounded(std::string_view msg, Fields given) : message(msg), fields(given.begin(), given.size()) {
    const size_t budget = gMaxEntryBytes.load(std::memory_order_relaxed);
    size_t total = message.size();
    for (const auto& f : fields) total += f.json.size();
    if (total <= budget) return;  // the usual case: nothing copied
    // Each piece's most bytes: the pieces are served shortest first, each keeping its length
    // while it is within an equal share of what is left; the rest share it equally.
    const size_t count = 1 + fields.size();
    std::vector<size_t> sizes(count), order(count), keep(count);
    sizes[0] = message.size();
    for (size_t i = 0; i < fields.size(); ++i) sizes[i + 1] = fields[i].json.size();
    for (size_t i = 0; i < count; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sizes[a] < sizes[b]; });
    size_t left = budget;
    for (size_t n = 0; n < count; ++n) {
      const size_t share = left / (count - n);
      keep[order[n]] = std::min(sizes[order[n]], share);
      left -= keep[order[n]];
    }
    if (keep[0] < sizes[0]) {
      const size_t end = Utf8Prefix(message, keep[0]);
      cutMessage.assign(message.substr(0, end));
      cutMessage.append(CutMarker(message.size() - end));
      message = cutMessage;
    }
    cutFields.reserve(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
      const Field& f = fields[i];
      cutFields.push_back(
          keep[i + 1] < sizes[i + 1] ? Field{f.key, CutFieldValue(f.json, keep[i + 1])} : f);
    }
    fields = cutFields;
  }
};

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::Debug:
      return "\x1b[35mDEBUG\x1b[0m";
    case Level::Info:
      return "\x1b[34mINFO\x1b[0m";
    case Level::Warn:
      return "\x1b[33mWARN\x1b[0m";
    case Level::Error:
      return "\x1b[31mERROR\x1b[0m";
    case Level::Fatal:
      return "\x1b[31mFATAL\x1b[0m";
  }
  return "";
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
    case Level::Fatal:
      return "fatal";
  }
  return "";
}

// Local time with milliseconds and the zone as "Z" or "+hhmm" ("+hh:mm" with `offsetColon`,
// as RFC 3339 has it).
void AppendTime(std::string& out, bool offsetColon) {
  tzset();  // cheap when TZ is unchanged; picks up a zone set after start-up
  auto now = std::chrono::system_clock::now();
  auto sinceEpoch = now.time_since_epoch();
  std::time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch).count();
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % 1000;
  if (millis < 0) millis += 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}",
                 local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                 local.tm_sec, millis);
  long offset = local.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  fmt::format_to(std::back_inserter(out), "{}{:02}{}{:02}", sign, offset / 3600,
                 offsetColon ? ":" : "", offset % 3600 / 60);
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

void AppendFields(std::string& out, FieldList fields) {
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

// The entry's own members come first in a JSON line; a field of the same name would make a second
// member of that name, which many readers take in place of the first. Such a field is written as
// "fields.<key>" instead ("fields.msg"), so that both reach the reader.
bool TakenByTheEntry(std::string_view key) {
  return key == "ts" || key == "level" || key == "caller" || key == "msg" || key == "stacktrace";
}

void AppendFieldMembers(std::string& out, FieldList fields) {
  for (const auto& f : fields) {
    out.push_back(',');
    if (TakenByTheEntry(f.key)) {
      json::AppendEscaped(out, "fields." + f.key);
    } else {
      json::AppendEscaped(out, f.key);
    }
    out.push_back(':');
    // A line that does not parse is lost whole to a collector; an empty value would make one.
    out.append(f.json.empty() ? std::string_view("null") : std::string_view(f.json));
  }
}

// Without the stack trace and the closing brace, which Finish adds: the trace is symbolised later.
void AppendJsonLine(std::string& line, Level level, std::string_view message, FieldList fields,
                    const std::source_location& loc) {
  line.append("{\"ts\":\"");
  AppendTime(line, true);
  line.append("\",\"level\":\"");
  line.append(LevelName(level));
  line.append("\",\"caller\":");
  std::string caller;
  AppendCaller(caller, loc);
  json::AppendEscaped(line, caller);
  // Escaped as every text the service writes: line feeds and other control characters too, so
  // the entry stays on its one line whatever the message holds.
  line.append(",\"msg\":");
  json::AppendEscaped(line, message);
  AppendFieldMembers(line, fields);
}

void AppendConsoleLine(std::string& line, Level level, std::string_view message, FieldList fields,
                       const std::source_location& loc) {
  AppendTime(line, false);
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
}

const std::initializer_list<std::string_view> kLoggerFiles = {"log/logger.cpp", "log/logger.h"};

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

// The entry's full text: the frames from the logging statement outwards (the logger's own left
// out) go before the final line feed, or into the JSON line's "stacktrace".
std::string Finish(Pending& entry) {
  if (entry.json) {
    if (entry.stack) {
      std::string frames;
      AppendStackText(frames, *entry.stack, kLoggerFiles);
      // Every frame starts with a line feed, as the console wants it; in the string, line feeds
      // only go between frames.
      std::string_view text = frames;
      if (text.starts_with('\n')) text.remove_prefix(1);
      entry.line.append(",\"stacktrace\":");
      json::AppendEscaped(entry.line, text);
    }
    entry.line.push_back('}');
  } else if (entry.stack) {
    AppendStackText(entry.line, *entry.stack, kLoggerFiles);
  }
  entry.line.push_back('\n');
  return std::move(entry.line);
}

void RunWriter(Writer& w) {
  std::unique_lock lock(w.mutex);
  for (;;) {
    w.forWriterThread.wait(lock, [&] { return !w.queue.empty() && !w.writing; });
    Pending entry = std::move(w.queue.front());
    w.queue.pop_front();
    w.queuedBytes -= entry.line.size();
    w.writing = true;
    lock.unlock();
    WriteAll(Finish(entry));
    // Nothing else runs: no destructors, no exit handlers, no later entry gets out.
    if (entry.fatal) std::_Exit(1);
    lock.lock();
    w.writing = false;
    w.changed.notify_all();
  }
}

// Writes the entries without a trace at the front of the queue, all of them in one write, until
// the queue is empty or an entry with a trace (the writer thread's) is first. `buffer` is the
// caller's, reused.
void WriteQueuedLines(Writer& w, std::unique_lock<std::mutex>& lock, std::string& buffer) {
  while (!w.queue.empty() && !w.queue.front().stack) {
    buffer.clear();
    do {
      Pending& next = w.queue.front();
      w.queuedBytes -= next.line.size();
      buffer.append(Finish(next));
      w.queue.pop_front();
    } while (!w.queue.empty() && !w.queue.front().stack);
    // Producers waiting for room in the queue.
    w.changed.notify_all();
    lock.unlock();
    WriteAll(buffer);
    lock.lock();
  }
}

// Lines still queued when the process ends normally (tests, tools) are written first.
void DrainAtExit();

// Never destroyed: the writer thread may outlive every static destructor.
std::atomic<Writer*> gWriter{nullptr};

// A child of fork() has only the thread that forked (the writer thread, and the state of the
// mutex, stay with the parent): it gets a writer of its own, which starts its thread when needed.
void RenewWriterInChild() {
  auto* fresh = new Writer;
  fresh->sink = gWriter.load()->sink;
  gWriter = fresh;
}

Writer& TheWriter() {
  static std::once_flag once;
  std::call_once(once, [] {
    gWriter = new Writer;
    std::atexit(DrainAtExit);
    pthread_atfork(nullptr, nullptr, RenewWriterInChild);
  });
  return *gWriter.load();
}

void DrainAtExit() {
  Writer& w = TheWriter();
  std::unique_lock lock(w.mutex);
  w.changed.wait_for(lock, std::chrono::seconds(5), [&] { return w.queue.empty() && !w.writing; });
}

void Emit(Level level, std::string_view message, Fields fields, const std::source_location& loc) {
  const Bounded bounded(message, fields);
  Pending entry;
  std::string& line = entry.line;
  line.reserve(128 + bounded.message.size());
  entry.json = gFormat.load(std::memory_order_relaxed) == Format::Json;
  if (entry.json) {
    AppendJsonLine(line, level, bounded.message, bounded.fields, loc);
  } else {
    AppendConsoleLine(line, level, bounded.message, bounded.fields, loc);
  }
  if (level >= Level::Warn) entry.stack = CaptureStack();
  entry.fatal = level == Level::Fatal;

  Writer& w = TheWriter();
  std::unique_lock lock(w.mutex);
  if (w.sink) {
    w.sink->append(Finish(entry));
    if (entry.fatal) std::_Exit(1);
    return;
  }
  if (!entry.stack && w.queue.empty() && !w.writing) {
    // The usual case, nothing ahead of it: written at once by this thread.
    w.writing = true;
    std::string text = Finish(entry);
    lock.unlock();
    WriteAll(text);
    lock.lock();
    WriteQueuedLines(w, lock, text);
    w.writing = false;
    // An entry with a trace now first in line is the writer thread's.
    if (!w.queue.empty()) w.forWriterThread.notify_one();
    w.changed.notify_all();
    return;
  }
  if (!w.threadStarted) {
    std::thread([&w] { RunWriter(w); }).detach();
    w.threadStarted = true;
  }
  w.changed.wait(lock, [&] { return w.queuedBytes < kMaxQueuedBytes; });
  w.queuedBytes += line.size();
  w.queue.push_back(std::move(entry));
  // Whoever is writing takes it next; otherwise it is the writer thread's.
  if (!w.writing) w.forWriterThread.notify_one();
  if (level == Level::Fatal) {
    // The writer ends the process once this entry, and every one before it, is out.
    lock.unlock();
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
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
  Emit(level, message, fields, loc);
}

void Fatal(std::string_view msg, Fields fields, std::source_location loc) {
  Emit(Level::Fatal, msg, fields, loc);
  std::_Exit(1);  // not reached: Emit ends the process for a fatal entry
}

std::string DurationText(int64_t nanoseconds) {
  // Built back to front: unit, fraction, integer part.
  bool negative = nanoseconds < 0;
  uint64_t u =
      negative ? 0 - static_cast<uint64_t>(nanoseconds) : static_cast<uint64_t>(nanoseconds);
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

void SetFormat(Format format) { gFormat.store(format, std::memory_order_relaxed); }

void SetMaxEntryBytes(size_t bytes) { gMaxEntryBytes.store(bytes, std::memory_order_relaxed); }

void SetSinkForTest(std::string* sink) {
  Writer& w = TheWriter();
  std::unique_lock lock(w.mutex);
  // Entries made before the switch go where they were meant to go.
  w.changed.wait(lock, [&] { return w.queue.empty() && !w.writing; });
  w.sink = sink;
}

}  // namespace platform::log
