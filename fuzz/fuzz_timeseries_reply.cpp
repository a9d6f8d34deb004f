// The timeseries reply decoder (druid::DecodeTimeseriesReply) on any bytes: no crash; a decoded
// result is written back as valid JSON.
#include <cstdint>
#include <string>

#include "druid/queries.h"
#include "fuzz_check.h"
#include "platform/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = druid::DecodeTimeseriesReply(std::string(AsText(data, size)));
  if (!decoded) return 0;
  FUZZ_CHECK(platform::json::Parse(platform::json::Encode(*decoded)).has_value(),
             "a decoded result is written as valid JSON");
  return 0;
}
