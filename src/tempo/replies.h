// The small records every /tempo reply shares, in the JSON form that API writes: lowerCamelCase
// keys, members holding a zero value left out (OmitEmpty), 64-bit numbers as decimal texts.
#pragma once

#include <string>
#include <tuple>

#include "platform/json/json.h"

namespace tempo {

// GET /tempo/api/status/buildinfo: six texts, every one present.
struct BuildInfoReply {
  std::string version;
  std::string revision;
  std::string branch;
  std::string buildUser;
  std::string buildDate;
  std::string goVersion;
};

// The version the build record reports.
inline constexpr char kVersion[] = "2.1.0";

}  // namespace tempo

template <>
struct platform::json::Shape<tempo::BuildInfoReply> {
  using T = tempo::BuildInfoReply;
  static constexpr auto fields =
      std::make_tuple(Member("version", &T::version), Member("revision", &T::revision),
                      Member("branch", &T::branch), Member("buildUser", &T::buildUser),
                      Member("buildDate", &T::buildDate), Member("goVersion", &T::goVersion));
};
