// Filters as Druid receives them: exact bytes (member order, omission rules, the trailing
// "query" member) and the joining rules of FilterAnd.
#include <gtest/gtest.h>

#include <string>

#include "druid/filters.h"

namespace druid {
namespace {

using platform::json::Encode;

// Builds filters with the builder functions, encodes them and compares the whole text, so a moved,
// added or missing member fails the comparison. Outside the search case, a filter still ends in
// this empty query member, and a nested filter carries its own copy inside the parent's. A second
// test inspects the filter objects directly, to show which entries FilterAnd keeps and when it
// returns no new filter at all.
constexpr const char* kNoQuery = R"("query":{"type":"","value":null})";

TEST(FilterBuilders, WriteExactJson) {
  struct Case {
    const char* name;
    FilterPtr filter;
    std::string want;
  };
  // The omission rules differ by builder. A selector given "" still writes "value":"", while one
  // given an empty json Value drops the member, so empty text and null stay distinct. A bound
  // treats "" as an open side: lower "" with upper "5000" and both strict flags false leaves just
  // upper and ordering, because false flags are not written either.
  const Case cases[] = {
      {.name = "selector keeps a text value as a JSON string",
       .filter = FilterSelector("Kind", "2"),
       .want =
           std::string(R"({"type":"selector","dimension":"Kind","value":"2",)") + kNoQuery + "}"},
      {.name = "selector keeps an empty text value",
       .filter = FilterSelector("Tags", ""),
       .want =
           std::string(R"({"type":"selector","dimension":"Tags","value":"",)") + kNoQuery + "}"},
      {.name = "selector escapes quotes, backslashes and HTML characters",
       .filter = FilterSelector("TraceId", "a\"b\\c<d>"),
       .want = std::string(
                   R"({"type":"selector","dimension":"TraceId","value":"a\"b\\c\u003cd\u003e",)") +
               kNoQuery + "}"},
      {.name = "bound with an open lower side and inclusive upper side",
       .filter = FilterBound("DurationNano", "", "5000", false, false, "numeric"),
       .want =
           std::string(
               R"({"type":"bound","dimension":"DurationNano","upper":"5000","ordering":"numeric",)") +
           kNoQuery + "}"},
      {.name = "bound with both sides strict",
       .filter = FilterBound("DurationNano", "1", "9", true, true, "numeric"),
       .want =
           std::string(
               R"({"type":"bound","dimension":"DurationNano","lower":"1","lowerStrict":true,"upper":"9","upperStrict":true,"ordering":"numeric",)") +
           kNoQuery + "}"},
      {.name = "search puts the value in its query",
       .filter = FilterSearch("TagsValues", "err"),
       .want =
           R"({"type":"search","dimension":"TagsValues","query":{"type":"insensitive_contains","value":"err"}})"},
      {.name = "and of two filters, in order, with its own query member",
       .filter = FilterAnd({FilterSelector("A", "1"), FilterSelector("B", "2")}),
       .want = std::string(
                   R"({"type":"and","fields":[{"type":"selector","dimension":"A","value":"1",)") +
               kNoQuery + R"(},{"type":"selector","dimension":"B","value":"2",)" + kNoQuery +
               "}]," + kNoQuery + "}"},
      {.name = "or of two filters, in order",
       .filter = FilterOr({FilterSelector("A", "1"), FilterSelector("B", "2")}),
       .want = std::string(
                   R"({"type":"or","fields":[{"type":"selector","dimension":"A","value":"1",)") +
               kNoQuery + R"(},{"type":"selector","dimension":"B","value":"2",)" + kNoQuery +
               "}]," + kNoQuery + "}"},
      {.name = "not holds its filter as field",
       .filter = FilterNot(FilterSelector("A", "1")),
       .want =
           std::string(R"({"type":"not","field":{"type":"selector","dimension":"A","value":"1",)") +
           kNoQuery + "}," + kNoQuery + "}"},
      {.name = "selector without a value, for the rows where the column is null",
       .filter = FilterSelector("StatusCode", platform::json::Value()),
       .want = std::string(R"({"type":"selector","dimension":"StatusCode",)") + kNoQuery + "}"},
  };
  for (const auto& c : cases) {
    // Adds the case name to a failure message, since the loop shares one expectation.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(c.filter), c.want);
  }
}

// Null entries are dropped before the remaining ones are counted, and that count decides the
// result: none gives null, one gives that filter itself, two or more give an "and".
TEST(FilterAnd, DropsAbsentEntriesAndNeverFlattens) {
  auto f1 = FilterSelector("A", "1");
  auto f2 = FilterSelector("B", "2");
  auto f3 = FilterSelector("C", "3");

  EXPECT_EQ(FilterAnd({nullptr, f1}), f1) << "a single filter comes back unwrapped";
  EXPECT_EQ(FilterAnd({nullptr, nullptr}), nullptr);
  EXPECT_EQ(FilterAnd({}), nullptr);

  auto pair = FilterAnd({f1, nullptr, f2});
  // Stops the test here on null, because the next lines dereference the result.
  ASSERT_NE(pair, nullptr);
  EXPECT_EQ(pair->Type, "and");
  EXPECT_EQ(pair->Fields, (std::vector<FilterPtr>{f1, f2}));

  // An "and" passed as an entry stays a single field: pair holds two filters, yet joining it with
  // f3 gives two fields, not three.
  auto nested = FilterAnd({pair, f3});
  ASSERT_NE(nested, nullptr);
  EXPECT_EQ(nested->Fields, (std::vector<FilterPtr>{pair, f3}));

  // The join type is an argument here, so the same joining also serves "or".
  EXPECT_EQ(joinFilters({f1, f2}, "or")->Type, "or");
}

}  // namespace
}  // namespace druid
