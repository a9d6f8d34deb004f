// The two texts a caller gets when Druid fails it: the exchange failed, or its reply could not
// be read. The detail goes to the log only.
#pragma once

#include <string>

#include "platform/result.h"

namespace druid {

// Whether an error is a failure of the query that its caller logs and words as Druid's: not a
// refusal before anything was sent (an overload), nor a caller that left. Those reach the API as
// they are.
inline bool QueryFailed(const platform::Error& error) {
  return error.kind != platform::ErrorKind::Overload &&
         error.kind != platform::ErrorKind::CallerGone;
}

inline constexpr const char* kDruidQueryFailed = "Something went wrong in druid query";

// A failed query as the trace-viewer APIs answer it: a QueryFailed error is logged with `context`
// (the statement or what was read) and its detail, and becomes kDruidQueryFailed, keeping the kind
// of a time-out or an oversize reply (else Upstream); any other error comes back as it is.
platform::Error ViewerQueryFailure(const platform::Error& error, const std::string& context);
inline constexpr const char* kDruidReplyUndecodable = "Error in unmarshalling response from druid";

}  // namespace druid
