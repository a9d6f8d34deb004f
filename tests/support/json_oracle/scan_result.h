// The records of a scan reply as they were declared before a batch's rows were kept as one text
// (platform::json::RawRows): a RawList per row. The oracle decodes scan replies into these, and
// their text, as the oracle writes it, is what the service's ScanResults must be written as.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json_oracle/shared.h"

namespace json_oracle {

struct ScanResult {
  std::string SegmentId;
  std::optional<std::vector<std::string>> Columns;
  std::optional<std::vector<std::optional<RawList>>> Events;
};

using ScanResults = std::optional<std::vector<ScanResult>>;

}  // namespace json_oracle

template <>
struct platform::json::Shape<json_oracle::ScanResult> {
  using T = json_oracle::ScanResult;
  static constexpr auto fields =
      std::make_tuple(Member("segmentId", &T::SegmentId), Member("columns", &T::Columns),
                      Member("events", &T::Events));
};
