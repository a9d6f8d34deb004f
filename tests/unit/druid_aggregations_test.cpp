// Aggregations and post-aggregations as Druid receives them, the lenient decoding of the fixed
// texts the query functions pass, and the references GetReferAggs finds.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "druid/aggregations.h"
#include "druid/post_aggregations.h"

namespace druid {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in AggRefer's own
// namespace, druid. With it a failed comparison of reference lists shows readable pairs.
void PrintTo(const AggRefer& r, std::ostream* os) {
  *os << "(" << r.Name << ", " << r.Refer << ")";
}

namespace {

using platform::json::Encode;

TEST(Aggregations, WriteExactJson) {
  struct Case {
    const char* name;
    Aggregation agg;
    const char* want;
  };
  // The raw texts are decoded into a record and encoded again, so the output follows the record's
  // member order, not the order of the text. Members the record does not have, such as "k",
  // vanish, and empty members are left out except type, which is written even when it is "".
  // Decoding is lenient: a name of 5 is skipped while type and fieldName are still filled, and
  // broken JSON gives an empty record instead of an error.
  const Case cases[] = {
      {.name = "count", .agg = AggCount("value"), .want = R"({"type":"count","name":"value"})"},
      {.name = "sketch text loses its k, keeps type, name and fieldName in field order",
       .agg = AggRawJson(
           R"({ "type": "quantilesDoublesSketch", "fieldName": "QuantileDuration", "name": "quantile_agg", "k": 128})"),
       .want =
           R"({"type":"quantilesDoublesSketch","name":"quantile_agg","fieldName":"QuantileDuration"})"},
      {.name = "keys match without regard to case",
       .agg = AggRawJson(R"({"TYPE":"longSum","Name":"n","FIELDNAME":"x"})"),
       .want = R"({"type":"longSum","name":"n","fieldName":"x"})"},
      {.name = "every member",
       .agg = AggRawJson(
           R"({"byRow":true,"fnReset":"r","fnCombine":"c","fnAggregate":"a","fieldNames":["x","y"],"name":"j","type":"javascript"})"),
       .want =
           R"({"type":"javascript","name":"j","fieldNames":["x","y"],"fnAggregate":"a","fnCombine":"c","fnReset":"r","byRow":true})"},
      {.name = "a member of the wrong type stays empty, the others are filled",
       .agg = AggRawJson(R"({"type":"count","name":5,"fieldName":"x"})"),
       .want = R"({"type":"count","fieldName":"x"})"},
      {.name = "text that is not JSON gives the empty record",
       .agg = AggRawJson(R"({"type":"count")"),
       .want = R"({"type":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(c.agg), c.want);
  }
}

TEST(PostAggregations, WriteExactJson) {
  struct Case {
    const char* name;
    PostAggregation post;
    const char* want;
  };
  // Here "field" is written even when empty, so each element of "fields" gains a "field":{} that
  // its source text lacked. The record inside "field" does not write a further "field" of its own,
  // which is what ends the nesting. The fraction 0.9 checks the number format: the nearest
  // float32, printed with the digits of a double, would read 0.8999999761581421.
  const Case cases[] = {
      {.name = "empty record still writes type and an empty field",
       .post = PostAggregation{},
       .want = R"({"type":"","field":{}})"},
      {.name = "fraction as shortest float32 text",
       .post = PostAggRawJson(
           R"({"type":"quantilesDoublesSketchToQuantile","name":"value","field":{"type":"fieldAccess","fieldName":"quantile_agg"},"fraction":0.9})"),
       .want =
           R"({"type":"quantilesDoublesSketchToQuantile","name":"value","field":{"type":"fieldAccess","fieldName":"quantile_agg"},"fraction":0.9})"},
      {.name = "fractions without a fraction member",
       .post = PostAggRawJson(
           R"({"type":"quantilesDoublesSketchToQuantiles","name":"final_quantile","field":{"type":"fieldAccess","fieldName":"quantile_agg"},"fractions":[0.5,0.99]})"),
       .want =
           R"({"type":"quantilesDoublesSketchToQuantiles","name":"final_quantile","field":{"type":"fieldAccess","fieldName":"quantile_agg"},"fractions":[0.5,0.99]})"},
      {.name = "nested fields are decoded and each written with its own field",
       .post = PostAggRawJson(
           R"({"type":"arithmetic","name":"ratio","fn":"quotient","fields":[{"type":"fieldAccess","fieldName":"sumA"},{"type":"constant","name":"c","value":2}]})"),
       .want =
           R"({"type":"arithmetic","name":"ratio","fn":"quotient","field":{},"fields":[{"type":"fieldAccess","field":{},"fieldName":"sumA"},{"type":"constant","name":"c","value":2,"field":{}}]})"},
      {.name = "text that is not JSON gives the empty record",
       .post = PostAggRawJson("fraction"),
       .want = R"({"type":"","field":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(c.post), c.want);
  }
}

// Builds a reference through the top-level FieldName and leaves Name and the nested Field empty,
// so a pair found for it can come from that one member.
PostAggregation fieldAccess(std::string fieldName) {
  PostAggregation p;
  p.Type = "fieldAccess";
  p.FieldName = std::move(fieldName);
  return p;
}

// The tables below depend on order as well as content: a node's own pair comes first, then the
// pairs of its Fields from left to right, each subtree finished before the next begins.
TEST(GetReferAggs, ListsReferencesNodeBeforeChildren) {
  PostAggregation ratio;
  ratio.Type = "arithmetic";
  ratio.Name = "ratio";
  ratio.Fields = {fieldAccess("sumA"), fieldAccess("cnt")};

  PostAggregation outer;
  outer.Type = "arithmetic";
  outer.Name = "outer";
  PostAggregation constant;
  constant.Type = "constant";
  // Puts an arithmetic node inside another, to show that the inner node's name replaces the outer
  // one as parent for its children. The constant beside it refers to nothing and must add no pair.
  outer.Fields = {ratio, constant};

  PostAggregation access = fieldAccess("top");
  access.Field.FieldName = "inner";  // not read: the top-level FieldName is

  PostAggregation js;
  js.Type = "javascript";
  js.Name = "js";
  js.FieldNames = {"a", "b"};

  PostAggregation unique;
  unique.Type = "hyperUniqueCardinality";
  unique.FieldName = "users";

  // Its nested field does name quantile_agg, yet the expected list is empty: for this type the
  // nested access is not followed.
  PostAggregation quantile = PostAggRawJson(
      R"({"type":"quantilesDoublesSketchToQuantile","name":"value","field":{"type":"fieldAccess","fieldName":"quantile_agg"},"fraction":0.5})");

  // A copy of ratio that differs in nothing but the capital of its type, so the empty list
  // expected for it can only be due to the case of that letter.
  PostAggregation wrongCase = ratio;
  wrongCase.Type = "Arithmetic";

  struct Case {
    const char* name;
    std::vector<AggRefer> got;
    std::vector<AggRefer> want;
  };
  // An arithmetic node gives {parent, own name} when it has a parent and {own name, ""} when it
  // has none. For outer that means {"outer", ""} first; then ratio is visited with "outer" as
  // parent and gives {"outer", "ratio"}, and its two children follow under "ratio". The leaf types
  // fieldAccess and hyperUniqueCardinality put the parent first, even an empty one, while
  // javascript uses its own name and ignores the parent passed in.
  const Case cases[] = {
      {.name = "arithmetic without a parent",
       .got = ratio.GetReferAggs(),
       .want = {{"ratio", ""}, {"ratio", "sumA"}, {"ratio", "cnt"}}},
      {.name = "arithmetic with a parent",
       .got = ratio.GetReferAggs("p"),
       .want = {{"p", "ratio"}, {"ratio", "sumA"}, {"ratio", "cnt"}}},
      {.name = "nested arithmetic",
       .got = outer.GetReferAggs(),
       .want = {{"outer", ""}, {"outer", "ratio"}, {"ratio", "sumA"}, {"ratio", "cnt"}}},
      {.name = "fieldAccess reads the top-level field name",
       .got = access.GetReferAggs("p"),
       .want = {{"p", "top"}}},
      {.name = "fieldAccess without a parent", .got = access.GetReferAggs(), .want = {{"", "top"}}},
      {.name = "javascript", .got = js.GetReferAggs("ignored"), .want = {{"js", "a"}, {"js", "b"}}},
      {.name = "hyperUniqueCardinality", .got = unique.GetReferAggs("p"), .want = {{"p", "users"}}},
      {.name = "constant", .got = constant.GetReferAggs("p"), .want = {}},
      {.name = "quantile", .got = quantile.GetReferAggs("p"), .want = {}},
      {.name = "type matched with case", .got = wrongCase.GetReferAggs(), .want = {}},
  };
  // The lists in got were already computed while the table was built, so the trace names the case
  // for the comparison and not for the GetReferAggs call.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace druid
