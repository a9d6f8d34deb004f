// The two texts a caller gets when Druid fails it: the exchange failed, or its reply could not
// be read. The detail goes to the log only.
#pragma once

namespace druidQuery {

inline constexpr const char* kDruidQueryFailed = "Something went wrong in druid query";
inline constexpr const char* kDruidReplyUndecodable = "Error in unmarshalling response from druid";

}  // namespace druidQuery
