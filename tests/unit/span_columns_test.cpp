// The span kinds by name and the one definition of an error span, as the native filters carry
// them, and where span search and span aggregates join them to their other conditions.
#include "druidQuery/span_columns.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "druidQuery/native_bodies.h"
#include "support/filter_json.h"

namespace druidQuery {
namespace {

using platform::json::Encode;

using testsupport::isNull;
using testsupport::join;
using testsupport::kQ;
using testsupport::sel;

// Expected filter texts are built once here and compared with three things: what FilterErrorSpans
// encodes, and the filters inside the search and aggregate bodies. Everything is compared as whole
// encoded text, so the order of members and the nesting of conditions count as well as their
// meaning. This first piece is two tag conditions joined by a comma without brackets, which lets
// it stand inside the fields list of the error filter and of the negation in its opposite.
const std::string kErrorTags =
    sel("Tags", "error:true") + "," + sel("Tags", "otel.status_code:ERROR");
// The lower bound is inclusive, so 500 is an error and 499 is not. Numeric ordering matters
// because the bound is sent as text: compared as text, "60" would sort above "500". Either tag
// alone is enough, whatever the status code.
const std::string kErrorSpans =
    R"({"type":"or","fields":[{"type":"bound","dimension":"StatusCode","lower":"500","ordering":"numeric",)" +
    kQ + "}," + kErrorTags + "]," + kQ + "}";
// Spelt out: a span without tags or without a status code is among the others too.
const std::string kOtherSpans = join(
    "and",
    join(
        "or", isNull("StatusCode"),
        R"({"type":"bound","dimension":"StatusCode","upper":"500","upperStrict":true,"ordering":"numeric",)" +
            kQ + "}"),
    join("or", isNull("Tags"),
         R"({"type":"not","field":{"type":"or","fields":[)" + kErrorTags + "]," + kQ + "}," + kQ +
             "}"));

// Names map to the digit as text, not to a number. A capital letter, a trailing blank or the digit
// itself finds nothing, so "2" is not accepted as another way to write "server".
TEST(SpanKinds, OpenTelemetryNumberingByExactName) {
  struct Case {
    const char* name;
    std::optional<std::string_view> kind;
  };
  const Case cases[] = {
      {"internal", "1"},         {"server", "2"},    {"client", "3"},
      {"producer", "4"},         {"consumer", "5"},  {"Server", std::nullopt},
      {"2", std::nullopt},       {"", std::nullopt}, {"unspecified", std::nullopt},
      {"server ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KindOfSpanKind(c.name), c.kind);
  }
}

TEST(ErrorSpans, NativeFilterOfEachSide) {
  EXPECT_EQ(Encode(FilterErrorSpans(true)), kErrorSpans);
  EXPECT_EQ(Encode(FilterErrorSpans(false)), kOtherSpans);
}

// Error and kind come after every other condition, error first, each joined like the others.
TEST(ErrorSpans, JoinedLastInSpanSearchAndAggregates) {
  struct Case {
    const char* name;
    // Three states: unset adds no condition, true asks for the error spans, and false asks for the
    // others, so false must not be treated as unset.
    std::optional<bool> error = std::nullopt;
    // Holds the digit text, which is expected unchanged in the Kind condition; empty adds none.
    std::string kind = "";
    std::vector<model::TagQuery> tags = {};
    std::string filter;  // with the service condition every case has
  };
  const std::string service = sel("ServiceName", "frontend");
  // Each further condition wraps what was there before in a new two-part "and". The last row
  // therefore nests as ((service and tag) and error) and kind; one flat "and" of four fields would
  // not match.
  const Case cases[] = {
      {.name = "error spans", .error = true, .filter = join("and", service, kErrorSpans)},
      {.name = "other spans", .error = false, .filter = join("and", service, kOtherSpans)},
      {.name = "one kind", .kind = "2", .filter = join("and", service, sel("Kind", "2"))},
      {.name = "error spans of one kind, after a tag condition",
       .error = true,
       .kind = "5",
       .tags = {{.Key = "k", .Value = "v", .Operator = "equals"}},
       .filter = join("and", join("and", join("and", service, sel("Tags", "k:v")), kErrorSpans),
                      sel("Kind", "5"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::SpanSearchParams s;
    s.ServiceName = "frontend";
    s.Intervals = "a/b";
    s.Limit = 100;
    s.Tags = c.tags;
    s.Error = c.error;
    s.Kind = c.kind;
    auto search = BuildSearchSpansQuery("spans", s);
    ASSERT_TRUE(search.has_value());
    search->setup();
    EXPECT_EQ(
        search->encode(0).value(),
        R"({"queryType":"scan","dataSource":"spans","filter":)" + c.filter +
            R"(,"intervals":["a/b"],"columns":["__time","SpanId","TraceId","ServiceName","Name","Kind","DurationNano","TagsKeys","TagsValues"],"limit":100,"batchSize":20480,"order":"descending","resultFormat":"compactedList"})");

    model::SpanSearchAggregatesParams a;
    a.ServiceName = "frontend";
    a.GranPeriod = "PT1M";
    a.Intervals = "a/b";
    // Calls with the option count become a plain count aggregation under the name "value".
    a.Dimension = "calls";
    a.AggregationOption = "count";
    a.Tags = c.tags;
    a.Error = c.error;
    a.Kind = c.kind;
    auto aggregates = BuildSearchSpansAggregateQuery("spans", a);
    ASSERT_TRUE(aggregates.has_value());
    aggregates->setup();
    EXPECT_EQ(
        aggregates->encode(0).value(),
        R"({"queryType":"timeseries","dataSource":"spans","granularity":{"type":"period","period":"PT1M"},"filter":)" +
            c.filter + R"(,"aggregations":[{"type":"count","name":"value"}],"intervals":["a/b"]})");
  }
}

// With no service, tag or other condition there is nothing to join to, so the filter is the bare
// condition and not an "and" around a single field.
TEST(ErrorSpans, AloneTheConditionIsSentUnwrapped) {
  model::SpanSearchParams s;
  s.Kind = "1";
  auto search = BuildSearchSpansQuery("spans", s);
  ASSERT_TRUE(search.has_value());
  EXPECT_EQ(Encode(search->Filter), sel("Kind", "1"));
  // The same record is used again, so the kind has to be emptied before the error condition can
  // stand alone.
  s.Kind.clear();
  s.Error = false;
  search = BuildSearchSpansQuery("spans", s);
  ASSERT_TRUE(search.has_value());
  EXPECT_EQ(Encode(search->Filter), kOtherSpans);
}

}  // namespace
}  // namespace druidQuery
