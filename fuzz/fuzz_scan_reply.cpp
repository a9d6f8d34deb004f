// The scan reply decoder (QueryScan::onResponse) on any bytes: no crash; a failed decode leaves
// the previous result in place; a decoded result is written back as valid JSON.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "godruid/queries.h"
#include "platform/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  godruid::QueryScan query;
  query.QueryResult = {godruid::ScanResult{.SegmentId = "before"}};
  auto decoded = query.onResponse(std::string(AsText(data, size)));
  if (!decoded) {
    FUZZ_CHECK(query.QueryResult && query.QueryResult->size() == 1 &&
                   (*query.QueryResult)[0].SegmentId == "before",
               "a failed decode keeps the previous result");
    return 0;
  }
  FUZZ_CHECK(platform::json::Parse(platform::json::Encode(query.QueryResult)).has_value(),
             "a decoded result is written as valid JSON");
  return 0;
}
