// The small records every /tempo reply shares, in the JSON form that API writes: lowerCamelCase
// keys, members holding a zero value left out (OmitEmpty), 64-bit numbers as decimal texts.
#pragma once

#include <string>
#include <tuple>
#include <vector>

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

// GET /tempo/api/search/tags.
struct TagNamesReply {
  std::vector<std::string> tagNames;
};

// GET /tempo/api/v2/search/tags: one entry per scope asked for.
struct TagScopeReply {
  std::string name;
  std::vector<std::string> tags;
};
struct TagScopesReply {
  std::vector<TagScopeReply> scopes;
};

// GET /tempo/api/search/tag/{tag}/values: the values alone.
struct TagValuesV1Reply {
  std::vector<std::string> tagValues;
};

// GET /tempo/api/v2/search/tag/{tag}/values: each value with its type.
struct TypedTagValue {
  std::string type;
  std::string value;
};
struct TagValuesV2Reply {
  std::vector<TypedTagValue> tagValues;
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

template <>
struct platform::json::Shape<tempo::TagNamesReply> {
  static constexpr auto fields =
      std::make_tuple(Member("tagNames", &tempo::TagNamesReply::tagNames));
};

template <>
struct platform::json::Shape<tempo::TagScopeReply> {
  using T = tempo::TagScopeReply;
  static constexpr auto fields =
      std::make_tuple(Member("name", &T::name), Member("tags", &T::tags));
};

template <>
struct platform::json::Shape<tempo::TagScopesReply> {
  static constexpr auto fields = std::make_tuple(Member("scopes", &tempo::TagScopesReply::scopes));
};

template <>
struct platform::json::Shape<tempo::TagValuesV1Reply> {
  static constexpr auto fields =
      std::make_tuple(Member("tagValues", &tempo::TagValuesV1Reply::tagValues));
};

template <>
struct platform::json::Shape<tempo::TypedTagValue> {
  using T = tempo::TypedTagValue;
  static constexpr auto fields =
      std::make_tuple(Member("type", &T::type), Member("value", &T::value));
};

template <>
struct platform::json::Shape<tempo::TagValuesV2Reply> {
  static constexpr auto fields =
      std::make_tuple(Member("tagValues", &tempo::TagValuesV2Reply::tagValues));
};
