// The native filter texts that the query bodies are expected to hold, written out by hand so
// that a test reads the JSON Druid receives: every filter object ends with the empty "query"
// member the filter record always encodes.
#pragma once

#include <string>

namespace testsupport {

inline const std::string kQ = R"("query":{"type":"","value":null})";

inline std::string sel(const std::string& dim, const std::string& value) {
  return R"({"type":"selector","dimension":")" + dim + R"(","value":")" + value + R"(",)" + kQ +
         "}";
}

// A selector without a value: rows where the column holds nothing.
inline std::string isNull(const std::string& dim) {
  return R"({"type":"selector","dimension":")" + dim + R"(",)" + kQ + "}";
}

// An "and" or "or" of two filters.
inline std::string join(const std::string& type, const std::string& a, const std::string& b) {
  return R"({"type":")" + type + R"(","fields":[)" + a + "," + b + "]," + kQ + "}";
}

inline std::string andOf(const std::string& a, const std::string& b) { return join("and", a, b); }

}  // namespace testsupport
