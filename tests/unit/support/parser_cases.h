// One table type for the request parsers' tests: a query string and what parsing it must give,
// the parameter record or the error text; and the one check of a row.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <variant>

#include "platform/http/types.h"

namespace testsupport {

inline platform::http::Request RequestWithQuery(std::string rawQuery) {
  platform::http::Request r;
  r.rawQuery = std::move(rawQuery);
  return r;
}

template <class Params>
struct ParserCase {
  std::string name{};  // shown on failure beside the query
  std::string query{};
  std::variant<Params, std::string> want{};  // the record, or the error text
};

// Parses the row's query; the record is compared through `project` (records without == compare
// a tie of their members).
template <class Params, class Parse, class Project = std::identity>
void CheckParserCase(const ParserCase<Params>& c, Parse parse, Project project = {}) {
  SCOPED_TRACE(c.name + " [" + c.query + "]");
  auto got = parse(RequestWithQuery(c.query));
  if (const auto* error = std::get_if<std::string>(&c.want)) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, *error);
  } else {
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(project(*got), project(std::get<Params>(c.want)));
  }
}

}  // namespace testsupport
