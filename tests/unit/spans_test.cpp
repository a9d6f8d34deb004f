// The span schema: the kinds by name and stored text, the one definition of an error span as
// the native filters carry it and where span search and span aggregates join it and the kind
// to their other conditions, and the tags a viewer sees that come from columns.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api_v1/native_bodies.h"
#include "spans/errors.h"
#include "spans/kinds.h"
#include "spans/trace_ids.h"
#include "spans/view_tags.h"
#include "support/filter_json.h"

namespace spans {
namespace {

using api_v1::BuildSearchSpansAggregateQuery;
using api_v1::BuildSearchSpansQuery;
using platform::json::Encode;

using testsupport::isNull;
using testsupport::join;
using testsupport::kQ;
using testsupport::sel;

const std::string kErrorTags =
    sel("Tags", "error:true") + "," + sel("Tags", "otel.status_code:ERROR");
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

TEST(SpanKinds, OpenTelemetryNumberingByExactName) {
  struct Case {
    const char* name;
    std::optional<std::string_view> stored;
  };
  const Case cases[] = {
      {"internal", "1"},         {"server", "2"},    {"client", "3"},
      {"producer", "4"},         {"consumer", "5"},  {"Server", std::nullopt},
      {"2", std::nullopt},       {"", std::nullopt}, {"unspecified", std::nullopt},
      {"server ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto kind = KindNamed(c.name);
    EXPECT_EQ(kind.transform(StoredKind), c.stored);
    if (!kind) {
      EXPECT_EQ(KindSqlCondition(c.name), "FALSE");
      continue;
    }
    // The other way round, and the condition a statement narrows to it by.
    EXPECT_EQ(KindStored(*c.stored).transform(KindName), c.name);
    EXPECT_EQ(KindSqlCondition(c.name), "Kind = '" + std::string(*c.stored) + "'");
  }
  for (const char* stored : {"0", "6", "", "server", " 2"}) {
    EXPECT_EQ(KindStored(stored), std::nullopt) << stored;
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
    std::optional<bool> error = std::nullopt;
    std::string kind = "";
    std::vector<api_v1::TagQuery> tags = {};
    std::string filter;  // with the service condition every case has
  };
  const std::string service = sel("ServiceName", "frontend");
  const Case cases[] = {
      {.name = "error spans", .error = true, .filter = join("and", service, kErrorSpans)},
      {.name = "other spans", .error = false, .filter = join("and", service, kOtherSpans)},
      {.name = "one kind", .kind = "server", .filter = join("and", service, sel("Kind", "2"))},
      {.name = "error spans of one kind, after a tag condition",
       .error = true,
       .kind = "consumer",
       .tags = {{.Key = "k", .Value = "v", .Operator = "equals"}},
       .filter = join("and", join("and", join("and", service, sel("Tags", "k:v")), kErrorSpans),
                      sel("Kind", "5"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_v1::SpanSearchParams s;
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

    api_v1::SpanSearchAggregatesParams a;
    a.ServiceName = "frontend";
    a.GranPeriod = "PT1M";
    a.Intervals = "a/b";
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

TEST(ErrorSpans, AloneTheConditionIsSentUnwrapped) {
  api_v1::SpanSearchParams s;
  s.Kind = "internal";
  auto search = BuildSearchSpansQuery("spans", s);
  ASSERT_TRUE(search.has_value());
  EXPECT_EQ(Encode(search->Filter), sel("Kind", "1"));
  s.Kind.clear();
  s.Error = false;
  search = BuildSearchSpansQuery("spans", s);
  ASSERT_TRUE(search.has_value());
  EXPECT_EQ(Encode(search->Filter), kOtherSpans);
}

// A record holding a kind the parsers refuse (its stored text, say) is refused by the body
// builders too, rather than sent as a condition no span meets or none at all.
TEST(SpanKinds, BodyBuildersRefuseAStoredTextForAName) {
  api_v1::SpanSearchParams s;
  s.Kind = "2";
  EXPECT_EQ(BuildSearchSpansQuery("spans", s).error().message,
            "spanKind param is not in correct format");
  api_v1::SpanSearchAggregatesParams a;
  a.Dimension = "calls";
  a.AggregationOption = "count";
  a.Kind = "Server";
  EXPECT_EQ(BuildSearchSpansAggregateQuery("spans", a).error().message,
            "spanKind param is not in correct format");
}

TEST(ErrorSpans, CheckOnAReadSpan) {
  struct Case {
    const char* name;
    std::optional<int64_t> status;
    StoredTags tags;
    bool error;
  };
  const Case cases[] = {
      {"no status, no tags", std::nullopt, {}, false},
      {"status 499", 499, {}, false},
      {"status 500", 500, {}, true},
      {"error tag true", 200, {{"error", "true"}}, true},
      {"error tag of another letter case", std::nullopt, {{"error", "True"}}, false},
      {"otel status ERROR", std::nullopt, {{"a", "b"}, {"otel.status_code", "ERROR"}}, true},
      {"otel status Error", std::nullopt, {{"otel.status_code", "Error"}}, false},
      {"the value under another key", std::nullopt, {{"error:true", ""}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsErrorSpan(c.status, c.tags), c.error);
  }
}

// What the view shows for each tag built from a column: the column's value when it has one,
// else the stored tag of that key as stored; `error` only by the definition.
TEST(ViewTags, ColumnsWinOverStoredTagsAndFallBackToThem) {
  using platform::json::Value;
  const StoredTags stored = {{"span.kind", "odd"},
                             {"http.status_code", "404"},
                             {"http.url", "http://stored/"},
                             {"error", "false"},
                             {"peer.service", "db"}};
  struct Case {
    const char* name;
    ReadSpan span;
    std::string shown;              // key=value of each shown view tag, in order
    std::vector<std::string> kept;  // the stored tags shown beside them
  };
  const std::vector<std::string> allStored = {"span.kind", "http.status_code", "http.url",
                                              "peer.service"};
  const Case cases[] = {
      {.name = "every column set",
       .span = {.kind = "3", .statusCode = 503, .externalHttpUrl = "http://x/", .tags = stored},
       .shown = R"(span.kind="client" http.status_code=503 http.url="http://x/" error=true)",
       .kept = {"peer.service"}},
      {.name = "no column gives a value: the stored tags stay, error by the definition",
       .span = {.kind = "0", .statusCode = 0, .externalHttpUrl = "", .tags = stored},
       .shown = "",
       .kept = allStored},
      {.name = "a null status code",
       .span = {.kind = "", .statusCode = std::nullopt, .externalHttpUrl = "", .tags = stored},
       .shown = "",
       .kept = allStored},
      {.name = "error by a tag, without a status code",
       .span = {.kind = "2",
                .statusCode = std::nullopt,
                .externalHttpUrl = "",
                .tags = {{"error", "true"}}},
       .shown = R"(span.kind="server" error=true)",
       .kept = {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shown = ShownViewTags(c.span);
    std::string got;
    for (const auto& tag : shown) {
      if (!got.empty()) got += " ";
      got += std::string(tag.tag->key) + "=" + Encode(tag.value);
    }
    EXPECT_EQ(got, c.shown);
    std::vector<std::string> kept;
    for (const auto& [key, value] : c.span.tags) {
      if (ShowsStoredTag(key, shown)) kept.push_back(key);
    }
    EXPECT_EQ(kept, c.kept);
  }
}

TEST(ViewTags, SearchConditions) {
  EXPECT_EQ(TagSqlCondition("error", "true"), ErrorSpanSqlCondition());
  EXPECT_EQ(TagSqlCondition("error", "false"), "Tags = 'error:false'");
  EXPECT_EQ(TagSqlCondition("k'", "v:1"), "Tags = 'k'':v:1'");
  EXPECT_EQ(ErrorSpanSqlCondition(),
            "(StatusCode >= 500 OR Tags = 'error:true' OR Tags = 'otel.status_code:ERROR')");
}

// The stored forms a typed id stands for: lower case, a 64-bit id in 16 and 32 digits either
// way round, and nothing for a text that is no id.
TEST(TraceIds, StoredFormsOfATypedId) {
  using Forms = std::vector<std::string>;
  const std::string pad16(16, '0');
  const std::string hex16 = "abcdef0123456789";
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string typed;
    Forms forms;
  };
  const Case cases[] = {
      {hex32, {hex32}},
      {"0123456789ABCDEF0123456789abcdef", {hex32}},
      {"ABCDEF0123456789", {hex16, pad16 + hex16}},
      {pad16 + "ABCDEF0123456789", {pad16 + hex16, hex16}},
      {"1a",
       {"1a",
        "00000000000000"
        "1a",
        std::string(30, '0') + "1a"}},
      {"1" + hex16, {"1" + hex16, std::string(15, '0') + "1" + hex16}},
      {std::string(32, '0'), {std::string(32, '0'), pad16}},
      {"", {}},
      {"xyz", {}},
      {"-1", {}},
      {" ab", {}},
      {"0x12", {}},
      {hex32 + "0", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(StoredTraceIdForms(c.typed), c.forms);
    EXPECT_EQ(IsTraceIdText(c.typed), !c.forms.empty());
  }
}

}  // namespace
}  // namespace spans
