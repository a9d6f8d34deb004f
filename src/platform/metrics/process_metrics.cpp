/*
 * Answers each scrape by reading the process's figures afresh from /proc, sysconf and getrlimit
 * and turning them into metric families. Parsing the stat text is kept apart from reading it: the
 * parser gets the text and the system's units as arguments and touches no file. A source that
 * cannot be read leaves out the families built on it while the others are still reported, and
 * nothing is kept between scrapes.
 */
#include "platform/metrics/process_metrics.h"

#include <dirent.h>
#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>
#include <prometheus/metric_type.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace platform::metrics {
namespace {

// A file that cannot be opened gives an empty string, in which both parsers then find no figures.
std::string ReadFile(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Seconds since the epoch at which the system booted, from the "btime" line of /proc/stat.
std::optional<double> BootTime() {
  const std::string stat = ReadFile("/proc/stat");
  // The leading newline ties the match to the start of a line; the 7 added below skips the
  // newline, the name and the space, so that parsing starts at the number.
  const size_t at = stat.find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  long long seconds = 0;
  const char* begin = stat.data() + at + 7;
  if (std::from_chars(begin, stat.data() + stat.size(), seconds).ec != std::errc()) {
    return std::nullopt;
  }
  return static_cast<double>(seconds);
}

std::optional<double> OpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  double count = 0;
  while (dirent* entry = readdir(dir)) {
    // Descriptors appear under their numbers, so a leading dot marks only the "." and ".."
    // entries.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the directory's own descriptor, open while it is read
}

prometheus::MetricFamily One(std::string name, std::string help, prometheus::MetricType type,
                             double value) {
  prometheus::ClientMetric metric;
  // The value has to go into the member that belongs to the type, since the serializer reads no
  // other.
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  return {std::move(name), std::move(help), type, {metric}};
}

class ProcessMetrics : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override {
    using prometheus::MetricType;
    std::vector<prometheus::MetricFamily> families;
    const auto stat =
        ParseProcessStat(ReadFile("/proc/self/stat"), sysconf(_SC_CLK_TCK), sysconf(_SC_PAGESIZE));
    if (stat) {
      families.push_back(One("process_cpu_seconds_total",
                             "Total user and system CPU time spent in seconds.",
                             MetricType::Counter, stat->cpuSeconds));
      families.push_back(One("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                             MetricType::Gauge, stat->virtualBytes));
      families.push_back(One("process_resident_memory_bytes", "Resident memory size in bytes.",
                             MetricType::Gauge, stat->residentBytes));
      // The kernel gives the start relative to boot: a boot at 1000 and a start 50 seconds later
      // are reported as 1050. Without the boot time only this family is missing.
      if (auto boot = BootTime()) {
        families.push_back(One("process_start_time_seconds",
                               "Start time of the process since unix epoch in seconds.",
                               MetricType::Gauge, *boot + stat->startSecondsAfterBoot));
      }
    }
    if (auto open = OpenDescriptors()) {
      families.push_back(
          One("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, *open));
    }
    rlimit files{};
    // An unlimited setting is no number of descriptors, so the family is left out then.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
      families.push_back(One("process_max_fds", "Maximum number of open file descriptors.",
                             MetricType::Gauge, static_cast<double>(files.rlim_cur)));
    }
    return families;
  }
};

}  // namespace

std::optional<ProcessStat> ParseProcessStat(std::string_view text, long ticksPerSecond,
                                            long pageBytes) {
  // The command name, field 2, is in parentheses and may hold spaces and parentheses itself:
  // the fields are counted from the last ")".
  const size_t close = text.rfind(')');
  // sysconf returns -1 on failure; refusing units of zero or below also keeps the divisions by the
  // tick rate defined.
  if (close == std::string_view::npos || ticksPerSecond <= 0 || pageBytes <= 0) {
    return std::nullopt;
  }
  std::vector<std::string_view> fields;  // fields[0] is field 3 (state)
  size_t at = close + 1;
  while (at < text.size()) {
    while (at < text.size() && text[at] == ' ') ++at;
    const size_t end = text.find_first_of(" \n", at);
    const size_t stop = end == std::string_view::npos ? text.size() : end;
    if (stop > at) fields.push_back(text.substr(at, stop - at));
    if (end == std::string_view::npos || text[end] == '\n') break;
    at = end;
  }
  // Takes the field numbers of proc(5): utime, field 14, sits at index 11 because the vector
  // starts at field 3. A field beyond the end of the text, or one that is not an unsigned number,
  // gives no value.
  auto number = [&](size_t field) -> std::optional<double> {
    const size_t index = field - 3;
    if (index >= fields.size()) return std::nullopt;
    unsigned long long value = 0;
    const auto& f = fields[index];
    if (std::from_chars(f.data(), f.data() + f.size(), value).ec != std::errc()) {
      return std::nullopt;
    }
    return static_cast<double>(value);
  };
  // proc(5): utime 14, stime 15, starttime 22 (clock ticks), vsize 23 (bytes), rss 24 (pages).
  const auto utime = number(14), stime = number(15), start = number(22), vsize = number(23),
             rss = number(24);
  // All or nothing, so that a caller never sees a missing figure as a zero.
  if (!utime || !stime || !start || !vsize || !rss) return std::nullopt;
  const double ticks = static_cast<double>(ticksPerSecond);
  // At 100 ticks per second, 250 user and 50 system ticks make 3 seconds; 2 resident pages of 4096
  // bytes make 8192 bytes.
  return ProcessStat{.cpuSeconds = (*utime + *stime) / ticks,
                     .startSecondsAfterBoot = *start / ticks,
                     .virtualBytes = *vsize,
                     .residentBytes = *rss * static_cast<double>(pageBytes)};
}

std::shared_ptr<const prometheus::Collectable> NewProcessMetrics() {
  return std::make_shared<ProcessMetrics>();
}

}  // namespace platform::metrics
