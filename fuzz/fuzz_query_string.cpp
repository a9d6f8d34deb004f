// The query-string reader on any bytes: it must not crash, and what it reads must survive being
// written back: escaping a decoded name or value and reading it again gives the same pairs.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "platform/http/query_string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto values = platform::http::ParseQuery(AsText(data, size));

  std::string rebuilt;
  for (const auto& [name, value] : values) {
    FUZZ_CHECK(
        platform::http::UnescapeQueryComponent(platform::http::EscapeQueryComponent(name)) == name,
        "escape/unescape round trip of a name");
    if (!rebuilt.empty()) rebuilt += '&';
    rebuilt += platform::http::EscapeQueryComponent(name);
    rebuilt += '=';
    rebuilt += platform::http::EscapeQueryComponent(value);
  }
  auto again = platform::http::ParseQuery(rebuilt);
  // An empty name with an empty value is written as "=", which reads back as that same pair.
  FUZZ_CHECK(again == values, "pairs read back from their escaped form");
  return 0;
}
