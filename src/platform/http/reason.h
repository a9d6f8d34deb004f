// The standard reason phrase of an HTTP status code, for a peer whose status line carries none.
#pragma once

#include <string>
#include <string_view>

namespace platform::http {

// Empty for a code without a registered phrase.
std::string_view StandardReason(long code);

// A reply's status as the clients give it: the code and the peer's reason phrase, or the standard
// one when the peer sent none ("500 Internal Server Error"; just the code when neither is known).
std::string StatusText(long code, std::string_view sentReason);

}  // namespace platform::http
