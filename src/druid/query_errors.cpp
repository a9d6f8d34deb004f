#include "druid/query_errors.h"

#include "platform/log/logger.h"

namespace druid {

platform::Error ViewerQueryFailure(const platform::Error& error, const std::string& context) {
  if (!QueryFailed(error)) return error;
  namespace log = platform::log;
  log::Error(log::Sanitize(context), {log::F("error", error.message)});
  // Whatever failed on the way (a body that would not encode, a reply that does not read), the
  // viewer is told that Druid's query failed; a time-out and an oversize reply keep their kind.
  using platform::ErrorKind;
  const ErrorKind kind =
      error.kind == ErrorKind::UpstreamTimeout || error.kind == ErrorKind::ReplyTooLarge
          ? error.kind
          : ErrorKind::Upstream;
  return platform::Error{kDruidQueryFailed, kind};
}

}  // namespace druid
