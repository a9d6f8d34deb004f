/*
 * Ties the query and reply records to the JSON layer, which reads and writes them by their Shape.
 * Call setup() before encode() or encodeBody(): both are const and write QueryType as it stands.
 */
#include "druid/queries.h"

#include <utility>

namespace druid {

platform::Result<ScanResults> DecodeScanReply(const std::string& body) {
  return platform::json::DecodeReply<ScanResults>(body);
}

platform::Result<TimeseriesResults> DecodeTimeseriesReply(const std::string& body) {
  return platform::json::DecodeReply<TimeseriesResults>(body);
}

void QueryScan::setup() {
  QueryType = "scan";
  // ScanResult::Events relies on this format, in which a row is a list of values in column order.
  ResultFormat = "compactedList";
}

platform::Result<std::string> QueryScan::encode(int indent) const {
  return platform::json::TryEncode(*this, indent);
}

platform::Result<platform::json::Encoded> QueryScan::encodeBody(int indent,
                                                                size_t maxIndentedBytes) const {
  // Replaces the base version, which builds the whole indented text before measuring it.
  return platform::json::TryEncodeWithin(*this, indent, maxIndentedBytes);
}

void QueryTimeseries::setup() { QueryType = "timeseries"; }

platform::Result<std::string> QueryTimeseries::encode(int indent) const {
  return platform::json::TryEncode(*this, indent);
}

platform::Result<platform::json::Encoded> QueryTimeseries::encodeBody(
    int indent, size_t maxIndentedBytes) const {
  return platform::json::TryEncodeWithin(*this, indent, maxIndentedBytes);
}

}  // namespace druid
