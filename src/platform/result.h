// Errors are plain values returned beside results; nothing throws across module boundaries.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace platform {

// What went wrong, as the code that found the failure knows it; each API family turns a kind into
// its status in one place, and nothing reads an error's text to learn its kind.
enum class ErrorKind {
  BadParameter,  // what the caller asked for does not read or is not allowed
  NotFound,      // what the caller asked for does not exist
  Upstream,  // a peer failed the exchange: no reply, a reply other than 200, one that does not read
  UpstreamTimeout,  // no whole reply within the exchange's time limit
  ReplyTooLarge,    // the reply went beyond the cap set for it
  Overload,         // refused before anything was sent: too much in flight; worth a retry soon
  CallerGone,       // the request that waited for it was cancelled (its caller left)
};

struct Error {
  std::string message;
  // A failure found in what a request carries is a bad parameter; code that finds one elsewhere
  // says what it is.
  ErrorKind kind = ErrorKind::BadParameter;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::BadParameter) {
  return std::unexpected(Error{std::move(message), kind});
}

}  // namespace platform
