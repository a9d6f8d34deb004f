// parseTags on any text in the tags parameter: no crash, the one error text, and an accepted
// list reads back the same from its own JSON (texts of invalid UTF-8 come back with U+FFFD, so
// for those the second round trip must change nothing).
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "api_v1/parser_native.h"
#include "fuzz_check.h"
#include "platform/http/query_string.h"
#include "platform/json/json.h"
#include "platform/log/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A rejected list is logged at error level; the log stays in memory, not on the terminal.
  static std::string log;
  log.clear();
  platform::log::SetSinkForTest(&log);

  platform::http::Request r;
  r.rawQuery = "tags=" + platform::http::EscapeQueryComponent(AsText(data, size));
  auto tags = api_v1::parseTags("tags", r);
  if (!tags) {
    FUZZ_CHECK(tags.error().message == "error in parsing tags ", "the one error text");
    return 0;
  }
  auto roundTrip = [](const std::vector<api_v1::TagQuery>& in) {
    std::vector<api_v1::TagQuery> out;
    FUZZ_CHECK(platform::json::Decode(platform::json::Encode(in), out).has_value(),
               "an accepted list decodes from its own JSON");
    return out;
  };
  bool utf8 = std::ranges::all_of(*tags, [](const api_v1::TagQuery& t) {
    return IsUtf8(t.Key) && IsUtf8(t.Value) && IsUtf8(t.Operator);
  });
  auto once = roundTrip(*tags);
  if (utf8) {
    FUZZ_CHECK(once == *tags, "and reads back the same");
  } else {
    FUZZ_CHECK(roundTrip(once) == once, "and then stays the same");
  }
  return 0;
}
