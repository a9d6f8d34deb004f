/*
 * Reads two optional query parameters by exact match, so "True" is refused as an error value; a
 * span kind is checked against the known names but returned unchanged, for later code to
 * translate.
 */
#include "api_v1/span_params.h"

#include "spans/kinds.h"

namespace api_v1 {

platform::Result<std::optional<bool>> parseErrorParam(const platform::http::Request& request) {
  const std::string& text = request.query("error");
  if (text.empty()) return std::nullopt;
  if (text == "true") return true;
  if (text == "false") return false;
  return platform::Fail("error param is not in correct format");
}

platform::Result<std::string> parseSpanKindParam(const platform::http::Request& request) {
  const std::string& name = request.query("spanKind");
  if (!name.empty() && !spans::KindNamed(name)) {
    return platform::Fail("spanKind param is not in correct format");
  }
  return name;
}

}  // namespace api_v1
