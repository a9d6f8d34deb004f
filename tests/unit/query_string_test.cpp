// The one query-string reader that every parameter goes through.
#include "platform/http/query_string.h"

#include <gtest/gtest.h>

namespace {

using platform::http::QueryValues;

// Raw query text is parsed into name and value pairs, single components are escaped and unescaped,
// and a request's query lookup is read on top of that. Malformed percent escapes drop a pair when
// a whole query is parsed, but give nullopt when a path segment is decoded by itself.
TEST(ParseQueryTest, SplitsDecodesAndSkipsBadPairs) {
  struct Case {
    const char* raw;
    QueryValues want;
  };
  // Both & and ; separate pairs, and only the first = splits one, so x=1=2 gives "1=2". Splitting
  // comes before decoding: the %3d in the last row ends up as a value, not a separator.
  const Case cases[] = {
      {.raw = "", .want = {}},
      {.raw = "a=1&b=2;c=3", .want = {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {.raw = "q=a+b%20c%2B", .want = {{"q", "a b c+"}}},
      {.raw = "x=1=2&flag&=v", .want = {{"x", "1=2"}, {"flag", ""}, {"", "v"}}},
      {.raw = "a=%zz&b=%4&c=ok&&d=%e2%9c%93", .want = {{"c", "ok"}, {"d", "\xe2\x9c\x93"}}},
      {.raw = "%41%62=%3d", .want = {{"Ab", "="}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(platform::http::ParseQuery(c.raw), c.want);
  }
}

TEST(QueryComponentTest, EscapeRoundTripsThroughUnescape) {
  struct Case {
    const char* text;
    const char* escaped;
  };
  // A space becomes + and a literal + becomes %2B, which is what lets the two be told apart on the
  // way back. Escapes are written with uppercase hex digits.
  const Case cases[] = {
      {"user+tag@example.com", "user%2Btag%40example.com"},
      {"a&b=c d", "a%26b%3Dc+d"},
      {"safe-_.~AZaz09", "safe-_.~AZaz09"},
      {"\xc3\xa9/?#", "%C3%A9%2F%3F%23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(platform::http::EscapeQueryComponent(c.text), c.escaped);
    EXPECT_EQ(platform::http::UnescapeQueryComponent(c.escaped), c.text);
  }
}

TEST(RequestQueryTest, FirstValueCountsAndAbsentReadsEmpty) {
  platform::http::Request r;
  // The pair with the bad escape is dropped, so reading it gives the same empty string as a name
  // that is absent.
  r.rawQuery = "start=1&start=2&empty=&bad=%g1";
  EXPECT_EQ(r.query("start"), "1");
  EXPECT_EQ(r.query("empty"), "");
  EXPECT_EQ(r.query("bad"), "");
  EXPECT_EQ(r.query("missing"), "");
}

TEST(QueryComponentTest, APathSegmentKeepsItsPlusAndRefusesABadEscape) {
  // Only query components turn + into a space; in a path segment it stands for itself, while %2F
  // and %20 are decoded in both.
  EXPECT_EQ(platform::http::UnescapePathSegment("a+b%2Fc%20d"), "a+b/c d");
  EXPECT_EQ(platform::http::UnescapeQueryComponent("a+b"), "a b");
  EXPECT_EQ(platform::http::UnescapePathSegment("a%2"), std::nullopt);
  EXPECT_EQ(platform::http::UnescapePathSegment("a%zz"), std::nullopt);
}

}  // namespace
