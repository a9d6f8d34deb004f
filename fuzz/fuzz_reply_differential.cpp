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
    // Windows of the input's first byte's count (at least 16), so that they are cut everywhere.
    const size_t window = size == 0 ? 16 : 16 + data[0] % 240;
    differential::CheckAll(withRoom, counts, window);
    differential::CheckAll(std::string(bytes), counts);
  } catch (const differential::Failure& f) {
    std::fprintf(stderr, "fuzz check failed: %s\n", f.what.c_str());
    std::abort();
  }
  return 0;
}
