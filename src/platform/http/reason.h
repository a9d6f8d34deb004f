// The standard reason phrase of an HTTP status code, for a peer whose status line carries none.
#pragma once

#include <string_view>

namespace platform::http {

// Empty for a code without a registered phrase.
std::string_view StandardReason(long code);

}  // namespace platform::http
