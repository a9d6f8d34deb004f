// The router's path cleaning on any bytes: the result is canonical (rooted, no empty, "." or
// ".." elements), cleaning it again changes nothing, and a trailing slash survives.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "platform/http/router.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view path = AsText(data, size);
  std::string clean = platform::http::CleanPath(path);

  FUZZ_CHECK(clean.starts_with('/'), "rooted");
  FUZZ_CHECK(platform::http::CleanPath(clean) == clean, "idempotent");
  FUZZ_CHECK(clean.find("//") == std::string::npos, "no empty element");
  std::string_view rest(clean);
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the slash
    std::string_view element = rest.substr(0, rest.find('/'));
    FUZZ_CHECK(element != "." && element != "..", "no dot element");
    rest.remove_prefix(element.size());
  }
  bool trailing = !path.empty() && path.back() == '/';
  FUZZ_CHECK(clean == "/" || clean.ends_with('/') == trailing, "trailing slash kept");
  FUZZ_CHECK(clean.size() <= path.size() + 1, "never longer than the input and its root");
  return 0;
}
