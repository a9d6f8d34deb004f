#include "api_v1/sql_reshape.h"

#include <fmt/format.h>

#include <utility>

#include "platform/time_text.h"

namespace api_v1 {

namespace {

// Every statement asks for the header row, so the first decoded row is never data. A reply
// with no row at all (not even the header row) is an empty result, not a failure.
template <class T>
void dropHeaderRow(std::vector<T>& rows) {
  if (!rows.empty()) rows.erase(rows.begin());
}

template <class T>
platform::Result<std::vector<T>> decodeRows(const std::string& body) {
  return platform::json::DecodeReply<std::vector<T>>(body);
}

// The bucket start of a data row's time. A null time (the header row's, or a row without one)
// keeps timestamp 0; a time the broker sent that does not read fails the reply, as the native
// routes fail it: a row written with a made-up time would put its calls at the epoch.
platform::Result<void> readBucketTime(std::optional<std::string>& time, int64_t& timestamp) {
  if (!time) return {};
  auto nanos = platform::ParseRfc3339(*time);
  if (!nanos) {
    // The text is the broker's and may be of any length: the log gets only its start.
    constexpr size_t kQuoted = 64;
    if (time->size() <= kQuoted) return platform::Fail("time: " + nanos.error().message);
    return platform::Fail(
        fmt::format("time: cannot parse a text of {} bytes as RFC 3339 time", time->size()));
  }
  timestamp = *nanos;
  time.reset();
  return {};
}

}  // namespace

float RatePerSecond(int64_t count, int64_t seconds) {
  return static_cast<float>(count) / static_cast<float>(seconds);
}

int64_t BucketTimestamp(std::string_view time) {
  auto nanos = platform::ParseRfc3339(time);
  return nanos ? *nanos : 0;
}

platform::Result<std::vector<std::string>> ReshapeFirstColumn(const std::string& body) {
  auto rows = decodeRows<std::vector<std::string>>(body);
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> out;
  out.reserve(rows->size());
  // A row without any element contributes an empty text rather than being skipped, so that
  // the header row is still the one dropped.
  for (auto& row : *rows) out.push_back(row.empty() ? std::string() : std::move(row.front()));
  dropHeaderRow(out);
  return out;
}

platform::Result<std::vector<TagItem>> ReshapeTags(const std::string& body) {
  auto rows = decodeRows<TagItem>(body);
  if (rows) dropHeaderRow(*rows);
  return rows;
}

platform::Result<std::vector<TagValueItem>> ReshapeTagValues(const std::string& body) {
  auto rows = decodeRows<TagValueItem>(body);
  if (rows) dropHeaderRow(*rows);
  return rows;
}

platform::Result<std::vector<ServiceItem>> ReshapeServices(const std::string& body,
                                                           int64_t periodSeconds) {
  auto rows = decodeRows<ServiceItem>(body);
  if (!rows) return rows;
  for (auto& row : *rows) {
    row.ErrorRate = RatePerSecond(row.NumErrors, periodSeconds);
    row.CallRate = RatePerSecond(row.NumCalls, periodSeconds);
  }
  dropHeaderRow(*rows);
  return rows;
}

platform::Result<std::vector<ServiceOverviewItem>> ReshapeServiceOverview(const std::string& body,
                                                                          int64_t stepSeconds) {
  auto rows = decodeRows<ServiceOverviewItem>(body);
  if (!rows) return rows;
  dropHeaderRow(*rows);
  for (auto& row : *rows) {
    if (auto read = readBucketTime(row.Time, row.Timestamp); !read) {
      return std::unexpected(read.error());
    }
    row.ErrorRate = RatePerSecond(row.NumErrors, stepSeconds);
    row.CallRate = RatePerSecond(row.NumCalls, stepSeconds);
  }
  return rows;
}

platform::Result<std::vector<TopEnpointsItem>> ReshapeTopEndpoints(const std::string& body) {
  auto rows = decodeRows<TopEnpointsItem>(body);
  if (rows) dropHeaderRow(*rows);
  return rows;
}

platform::Result<std::vector<ServiceExternalItem>> ReshapeServiceExternal(const std::string& body,
                                                                          int64_t stepSeconds) {
  auto rows = decodeRows<ServiceExternalItem>(body);
  if (!rows) return rows;
  dropHeaderRow(*rows);
  for (auto& row : *rows) {
    if (auto read = readBucketTime(row.Time, row.Timestamp); !read) {
      return std::unexpected(read.error());
    }
    row.CallRate = RatePerSecond(row.NumCalls, stepSeconds);
  }
  return rows;
}

platform::Result<std::vector<UsageItem>> ReshapeUsage(const std::string& body) {
  auto rows = decodeRows<UsageItem>(body);
  if (!rows) return rows;
  for (auto& row : *rows) {
    row.Timestamp = BucketTimestamp(row.Time);
    row.Time.clear();
  }
  dropHeaderRow(*rows);
  return rows;
}

}  // namespace api_v1
