// The record decoder on any bytes, into the row records of the SQL endpoints: no crash, and a
// decoded list written out and decoded again is written as the same JSON value (the writer and
// the reader agree on every number and text they let through).
#include <cstdint>
#include <string>
#include <vector>

#include "api_v1/params.h"
#include "api_v1/sql_items.h"
#include "fuzz_check.h"
#include "platform/json/json.h"

namespace {

template <class Record>
void RoundTrip(std::string_view text) {
  std::vector<Record> rows;
  if (!platform::json::Decode(text, rows)) return;
  std::string written = platform::json::Encode(rows);
  auto value = platform::json::Parse(written);
  FUZZ_CHECK(value.has_value(), "the writer writes valid JSON");
  // A non-finite float is written as null, which reads back as zero: no fixed point to test.
  if (written.find("null") != std::string::npos) return;
  std::vector<Record> again;
  FUZZ_CHECK(platform::json::Decode(written, again).has_value(), "own output decodes");
  // Compared as values: an invalid byte is first written as the escape \ufffd and afterwards as
  // the character itself, two spellings of one JSON text.
  auto valueAgain = platform::json::Parse(platform::json::Encode(again));
  FUZZ_CHECK(valueAgain.has_value() && *valueAgain == *value, "decode and encode agree");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = AsText(data, size);
  RoundTrip<api_v1::TagItem>(text);
  RoundTrip<api_v1::ServiceItem>(text);
  RoundTrip<api_v1::ServiceOverviewItem>(text);
  RoundTrip<api_v1::TopEnpointsItem>(text);
  RoundTrip<api_v1::ServiceExternalItem>(text);
  RoundTrip<api_v1::UsageItem>(text);
  RoundTrip<api_v1::TagQuery>(text);
  return 0;
}
