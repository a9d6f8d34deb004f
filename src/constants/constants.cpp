/*
 * Looks up a variable; one set to empty text gives empty, not the fallback.
 */
#include "constants/constants.h"

#include <cstdlib>

namespace constants {

std::string Env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

}  // namespace constants
