// Random version-4 UUIDs (RFC 4122) from the system's secure random source.
#pragma once

#include <string>

#include "platform/result.h"

namespace platform {

// Canonical text: 36 characters, lower-case hex in groups of 8-4-4-4-12. Reads getrandom(2),
// or /dev/urandom where that system call is missing; an error when neither gives 16 bytes.
Result<std::string> NewUuidV4();

}  // namespace platform
