// The standard process figures every Prometheus client reports (`process_cpu_seconds_total`,
// `process_resident_memory_bytes`, `process_open_fds`, ...), read from /proc at each scrape.
#pragma once

#include <prometheus/collectable.h>

#include <memory>
#include <optional>
#include <string_view>

namespace platform::metrics {

std::shared_ptr<const prometheus::Collectable> NewProcessMetrics();

// The figures of /proc/self/stat that the metrics need, from its text; none when it does not read.
struct ProcessStat {
  double cpuSeconds = 0;  // user and system time
  double startSecondsAfterBoot = 0;
  double virtualBytes = 0;
  double residentBytes = 0;
};
std::optional<ProcessStat> ParseProcessStat(std::string_view text, long ticksPerSecond,
                                            long pageBytes);

}  // namespace platform::metrics
