/*
 * Judges an address by its length, its last "@" and its bytes, without parsing it.
 */
#include "signup/email.h"

namespace signup {

bool IsSignupEmail(std::string_view email) {
  constexpr size_t kMaxLength = 254;
  if (email.size() > kMaxLength) return false;
  const size_t at = email.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == email.size()) return false;
  for (const char c : email) {
    // Where char is signed, a non-ASCII byte would be negative and count as below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

}  // namespace signup
