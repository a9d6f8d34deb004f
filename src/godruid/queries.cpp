/*
 * Gives the scan and timeseries records their query kind, their JSON body and the decoding of
 * their replies. A caller runs setup before encoding, because the encoders write the members as
 * they stand, and later hands the broker's reply to onResponse, which fills QueryResult.
 */
#include "godruid/queries.h"

#include <utility>

namespace godruid {

namespace {

// Decodes a JSON list of reply records (or null); `result` is replaced only when the whole
// reply decodes.
template <class Item>
platform::Result<void> decodeList(const std::string& body,
                                  std::optional<std::vector<Item>>& result) {
  auto decoded = platform::json::DecodeReply<std::optional<std::vector<Item>>>(body);
  if (!decoded) return std::unexpected(decoded.error());
  // A null reply passes the check above and leaves `result` without a value, which is not the same
  // as an empty list.
  result = std::move(*decoded);
  return {};
}

}  // namespace

void QueryScan::setup() {
  QueryType = "scan";
  // In this format Druid sends each row as an array of values in column order, so a reader goes by
  // position, not by name.
  ResultFormat = "compactedList";
}

platform::Result<std::string> QueryScan::encode(int indent) const {
  return platform::json::TryEncode(*this, indent);
}

platform::Result<platform::json::Encoded> QueryScan::encodeBody(int indent,
                                                                size_t maxIndentedBytes) const {
  return platform::json::TryEncodeWithin(*this, indent, maxIndentedBytes);
}

platform::Result<void> QueryScan::onResponse(const std::string& body) {
  return decodeList(body, QueryResult);
}

void QueryTimeseries::setup() { QueryType = "timeseries"; }

platform::Result<std::string> QueryTimeseries::encode(int indent) const {
  return platform::json::TryEncode(*this, indent);
}

platform::Result<platform::json::Encoded> QueryTimeseries::encodeBody(
    int indent, size_t maxIndentedBytes) const {
  return platform::json::TryEncodeWithin(*this, indent, maxIndentedBytes);
}

platform::Result<void> QueryTimeseries::onResponse(const std::string& body) {
  return decodeList(body, QueryResult);
}

}  // namespace godruid
