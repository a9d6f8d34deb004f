#include "godruid/queries.h"

#include <utility>

namespace godruid {

namespace {

// Decodes a JSON list of reply records (or null); `result` is replaced only when the whole
// reply decodes.
template <class Item>
platform::Result<void> decodeList(std::string_view body, std::optional<std::vector<Item>>& result) {
  std::optional<std::vector<Item>> decoded;
  auto ok = platform::json::Decode(body, decoded);
  if (!ok) return ok;
  result = std::move(decoded);
  return {};
}

}  // namespace

void QueryScan::setup() {
  QueryType = "scan";
  ResultFormat = "compactedList";
}

platform::Result<std::string> QueryScan::encode(int indent) const {
  return platform::json::TryEncode(*this, indent);
}

platform::Result<void> QueryScan::onResponse(std::string_view body) {
  return decodeList(body, QueryResult);
}

void QueryTimeseries::setup() { QueryType = "timeseries"; }

platform::Result<std::string> QueryTimeseries::encode(int indent) const {
  return platform::json::TryEncode(*this, indent);
}

platform::Result<void> QueryTimeseries::onResponse(std::string_view body) {
  return decodeList(body, QueryResult);
}

}  // namespace godruid
