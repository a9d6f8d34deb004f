#include "replies/replies.h"

#include "platform/log/logger.h"

namespace replies {

int StatusOf(Family family, platform::ErrorKind kind) {
  using platform::ErrorKind;
  if (family == Family::Tempo) {
    switch (kind) {
      case ErrorKind::Overload:
        return 429;  // what that API answers for a full query queue
      case ErrorKind::CallerGone:
        return 499;
      case ErrorKind::BadParameter:
        return 400;
      case ErrorKind::NotFound:
        return 404;
      case ErrorKind::UpstreamTimeout:
        return 504;
      case ErrorKind::Upstream:
      case ErrorKind::ReplyTooLarge:
        return 500;
    }
    return 500;
  }
  switch (kind) {
    case ErrorKind::Overload:
      return 503;
    case ErrorKind::CallerGone:
      // As proxies log a caller that closed first; nobody reads the reply.
      return 499;
    case ErrorKind::BadParameter:
      return 400;
    case ErrorKind::NotFound:
      return family == Family::Jaeger ? 404 : 400;
    case ErrorKind::Upstream:
    case ErrorKind::UpstreamTimeout:
    case ErrorKind::ReplyTooLarge:
      return family == Family::Jaeger ? 500 : 400;
  }
  return family == Family::Jaeger ? 500 : 400;
}

bool handleError(Response& response, const platform::Error* error, Family family) {
  if (!error) return false;
  const int status = StatusOf(family, error->kind);
  // An overload: the caller may try again in a second.
  if (error->kind == platform::ErrorKind::Overload) response.headers.set("Retry-After", "1");
  if (status == 500) {
    platform::log::Error("HTTP handler, Internal Server Error",
                         {platform::log::F("error", error->message)});
  }
  response.status = status;
  response.headers.set("Content-Type", "text/plain; charset=utf-8");
  response.headers.set("X-Content-Type-Options", "nosniff");
  if (family == Family::Tempo) {
    // Its callers show the body as it is: the message alone; a time-out in that API's own words.
    response.body =
        (status == 504 ? std::string("context deadline exceeded") : error->message) + "\n";
    return true;
  }
  structuredResponse envelope;
  envelope.Errors.push_back(structuredError{status, error->message});
  response.body = platform::json::Encode(envelope) + "\n";
  return true;
}

}  // namespace replies
