// Which sign-up addresses the service relays to analytics and to the team's chat.
#pragma once

#include <string_view>

namespace signup {

// At most 254 bytes (the longest address a mail path carries), something on both sides of the
// last "@", and no control character (bytes below 0x20 and 0x7f): a line feed would let a caller
// write lines of their own into the chat message, and a megabyte of text is nobody's address.
// Nothing more is checked: blanks, "+", "%", "#", "?" and non-ASCII letters all occur in real
// (quoted or internationalised) addresses, and the notice carries the text as it came.
bool IsSignupEmail(std::string_view email);

}  // namespace signup
