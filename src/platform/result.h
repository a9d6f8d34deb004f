// Errors are plain values returned beside results; nothing throws across module boundaries.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace platform {

struct Error {
  std::string message;
  // The HTTP status this failure calls for whatever route meets it (503 for an overload); 0: the
  // route answers it as it answers its other failures.
  int status = 0;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message, int status = 0) {
  return std::unexpected(Error{std::move(message), status});
}

}  // namespace platform
