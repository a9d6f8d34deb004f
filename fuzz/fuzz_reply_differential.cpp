// Broker replies read through simdjson against the JSON layer as it stood before (the oracle of
// tests/differential), on any bytes: for every reply record, the same outcome, error text,
// records and written bytes, and no text taken by ReplyReader that the oracle refuses.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_check.h"
#include "reply_comparison.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = AsText(data, size);
  differential::Counts counts;
  try {
    // As the HTTP client hands a body over, with room past its end, and without.
    std::string withRoom;
    withRoom.reserve(size + platform::json::kReplyPadding);
    withRoom.append(bytes);
    differential::CheckAll(withRoom, counts);
    differential::CheckAll(std::string(bytes), counts);
  } catch (const differential::Failure& f) {
    std::fprintf(stderr, "fuzz check failed: %s\n", f.what.c_str());
    std::abort();
  }
  return 0;
}
