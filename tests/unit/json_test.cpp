// The JSON writer's output rules and the decoder's reader rules, which every body relies on.
#include "platform/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using platform::json::Decode;
using platform::json::Encode;
using platform::json::Member;
using platform::json::Mode;
using platform::json::OmitEmpty;
using platform::json::Value;

// Used both by value and through a pointer in Outer. Its Type is left out when empty while Name is
// written regardless, so even a default Inner has output.
struct Inner {
  std::string Type;
  std::string Name;
};

// Gathers the kinds of member the writer treats differently: scalars, a nested record, a nullable
// pointer, a list, a map and a free-form value.
struct Outer {
  std::string Text;
  int64_t Count = 0;
  float Rate = 0;
  std::string Skipped;
  Inner ByValue;
  std::shared_ptr<Inner> Ref;
  std::vector<std::string> List;
  std::map<std::string, Value> Map;
  Value Any;
};

}  // namespace

// A specialization has to stand in a namespace that encloses the template, so the unnamed
// namespace is closed before it.
template <>
struct platform::json::Shape<Inner> {
  // The tuple's order is the order of the keys in the output, whatever the order of the struct's
  // members.
  static constexpr auto fields =
      std::make_tuple(Member("type", &Inner::Type, OmitEmpty), Member("name", &Inner::Name));
};

template <>
struct platform::json::Shape<Outer> {
  // ByValue carries OmitEmpty on purpose: a nested record does not count as empty, so the mark has
  // no effect on it, unlike on Skipped and Any.
  static constexpr auto fields = std::make_tuple(
      Member("text", &Outer::Text), Member("count", &Outer::Count), Member("rate", &Outer::Rate),
      Member("skipped", &Outer::Skipped, OmitEmpty), Member("byValue", &Outer::ByValue, OmitEmpty),
      Member("ref", &Outer::Ref), Member("list", &Outer::List), Member("map", &Outer::Map),
      Member("any", &Outer::Any, OmitEmpty));
};

// A float is written with the fewest digits that read back as the same float, in plain notation
// from 1e-6 up to but not including 1e21 and with an exponent outside that range. NaN and infinity
// have no JSON number, so they become null.
TEST(JsonWriter, NumberForms) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  // Floats near 649017856 lie 64 apart, so eight digits, 64901786, already identify the value and
  // a zero fills the last place: 649017860. 16777217 is 2^24 + 1, which a float cannot hold, so it
  // is 16777216 before the writer sees it. The smallest int64_t is spelled as a subtraction
  // because its digits without the sign do not fit the type.
  const Case cases[] = {
      {.name = "float32 0.99", .got = Encode(0.99f), .want = "0.99"},
      {.name = "float32 1e-7", .got = Encode(1e-7f), .want = "1e-7"},
      {.name = "float32 1e21", .got = Encode(1e21f), .want = "1e+21"},
      {.name = "float32 16777217 rounds", .got = Encode(16777217.0f), .want = "16777216"},
      {.name = "float32 integer below 2^24", .got = Encode(16777215.0f), .want = "16777215"},
      {.name = "float32 integer above 2^24", .got = Encode(649017856.0f), .want = "649017860"},
      {.name = "float32 max", .got = Encode(3.4028235e38f), .want = "3.4028235e+38"},
      {.name = "float32 0.5", .got = Encode(0.5f), .want = "0.5"},
      {.name = "float32 1e20", .got = Encode(1e20f), .want = "100000000000000000000"},
      {.name = "float32 0.000001", .got = Encode(0.000001f), .want = "0.000001"},
      {.name = "float64 digits then zeros",
       .got = Encode(1.2345678901234567e19),
       .want = "12345678901234567000"},
      {.name = "float64 integral", .got = Encode(1355529600000.0), .want = "1355529600000"},
      {.name = "float64 negative fraction", .got = Encode(-250.75), .want = "-250.75"},
      {.name = "float64 zero", .got = Encode(0.0), .want = "0"},
      {.name = "float64 largest exact integer",
       .got = Encode(-9007199254740991.0),
       .want = "-9007199254740991"},
      {.name = "float64 2^53+1 literal rounds",
       .got = Encode(9007199254740993.0),
       .want = "9007199254740992"},
      {.name = "NaN is null",
       .got = Encode(std::numeric_limits<float>::quiet_NaN()),
       .want = "null"},
      {.name = "infinity is null",
       .got = Encode(std::numeric_limits<double>::infinity()),
       .want = "null"},
      {.name = "int64 in full",
       .got = Encode(int64_t{-9223372036854775807 - 1}),
       .want = "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(JsonWriter, TextEscapes) {
  struct Case {
    // A std::string rather than a C string, because one input has a zero byte inside and needs its
    // length of 5 given explicitly.
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"line\nfeed\ttab\"q\\", R"("line\nfeed\ttab\"q\\")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\xe2\x80\xa8 \xe2\x80\xa9", R"("\u2028 \u2029")"},
      {"bad\xff utf8 \xc3", R"("bad\ufffd utf8 \ufffd")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Encode(c.in), c.want);
  }
}

TEST(JsonWriter, RecordsOmissionOrderAndIndent) {
  // In a default record Skipped and Any disappear, byValue stays as {"name":""} with its own empty
  // type left out, the null pointer is written as null, and the empty list and map keep their
  // brackets.
  Outer o;
  EXPECT_EQ(
      Encode(o),
      R"({"text":"","count":0,"rate":0,"byValue":{"name":""},"ref":null,"list":[],"map":{}})");

  o.Text = "t";
  o.Count = 3;
  o.Rate = 0.5f;
  o.Skipped = "s";
  o.Ref = std::make_shared<Inner>(Inner{"x", "y"});
  o.List = {"a", "b"};
  // Map keys come out in byte order, not insertion order: "B" before "a" before "b". The double
  // 2.0 is written as 2.
  o.Map = {{"b", Value(2.0)}, {"a", Value("1")}, {"B", Value(nullptr)}};
  // OmitEmpty looks at the member as a whole, so the null inside this array is still written.
  o.Any = Value(platform::json::Array{Value(true), Value(nullptr)});
  EXPECT_EQ(Encode(o),
            R"({"text":"t","count":3,"rate":0.5,"skipped":"s","byValue":{"name":""},)"
            R"("ref":{"type":"x","name":"y"},"list":["a","b"],"map":{"B":null,"a":"1","b":2},)"
            R"("any":[true,null]})");

  Outer small;
  small.List = {"a"};
  // Empty containers stay on one line even when indenting, as "map": {} shows.
  EXPECT_EQ(Encode(small, 4),
            "{\n    \"text\": \"\",\n    \"count\": 0,\n    \"rate\": 0,\n    \"byValue\": {\n"
            "        \"name\": \"\"\n    },\n    \"ref\": null,\n    \"list\": [\n        \"a\"\n"
            "    ],\n    \"map\": {}\n}");
  EXPECT_EQ(Encode(std::vector<int64_t>{}, 2), "[]");
  // An absent list is null and an empty one is [], a difference that readers of the output can
  // rely on.
  EXPECT_EQ(Encode(std::optional<std::vector<int64_t>>{}), "null");
}

TEST(JsonParse, RoundTripsAndRejects) {
  auto v = platform::json::Parse(R"( {"a":[1,-2.5e3,"x\u00e9\ud83d\ude00",true,null,{}]} )");
  ASSERT_TRUE(v.has_value()) << v.error().message;
  EXPECT_EQ(Encode(*v), "{\"a\":[1,-2500,\"x\xc3\xa9\xf0\x9f\x98\x80\",true,null,{}]}");

  // Besides broken structure, the grammar's finer points are held: no leading zero, no raw control
  // character in a string, no unknown escape, and digits required after a minus sign or a decimal
  // point.
  for (const char* bad :
       {"", "[1,]", "{\"a\" 1}", "[1] x", "01", "\"\x01\"", "[", "nul", "\"\\q\"", "1.", "-"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(platform::json::Parse(bad).has_value());
  }
  // Unclosed brackets fail in any case; what matters is that the parser returns at its depth limit
  // instead of recursing 100000 levels and exhausting the stack.
  std::string deep(100000, '[');
  EXPECT_FALSE(platform::json::Parse(deep).has_value());
}

namespace {
// The target of the decode tests. Its defaults matter, since a member missing from the text, or
// given as null, keeps what it had.
struct Row {
  std::string name;
  int64_t count = 0;
  float p99 = 0;
};
}  // namespace

template <>
struct platform::json::Shape<Row> {
  static constexpr auto fields = std::make_tuple(
      Member("name", &Row::name), Member("count", &Row::count), Member("p99", &Row::p99));
};

TEST(JsonDecode, ReaderRules) {
  struct Case {
    const char* json;
    bool ok;
    // Compared only when ok is true; a refused text leaves it unused.
    Row want;
  };
  // Keys match without regard to case, unknown keys are skipped, and in the text with both "Name"
  // and "name" the exact spelling fills the member. An integer must be spelled as one, so 3.0 and
  // 1e3 are refused although whole, as is 9223372036854775808, one above the int64_t maximum. For
  // a float, 1e-50 underflows to 0 but 3.5e38, above the largest float, is an error.
  const Case cases[] = {
      {.json = R"({"name":"a","count":3,"p99":1.5})", .ok = true, .want = {"a", 3, 1.5f}},
      {.json = R"({"NAME":"a","Count":3})", .ok = true, .want = {"a", 3, 0}},
      {.json = R"({"Name":"wrong","name":"right"})", .ok = true, .want = {"right", 0, 0}},
      {.json = R"({"name":null,"count":null,"other":[1]})", .ok = true, .want = {}},
      {.json = R"({"p99":1e-50})", .ok = true, .want = {}},
      {.json = R"({"count":"3"})", .ok = false, .want = {}},
      {.json = R"({"count":3.0})", .ok = false, .want = {}},
      {.json = R"({"count":1e3})", .ok = false, .want = {}},
      {.json = R"({"count":9223372036854775808})", .ok = false, .want = {}},
      {.json = R"({"p99":3.5e38})", .ok = false, .want = {}},
      {.json = R"({"p99":"fast"})", .ok = false, .want = {}},
      {.json = R"({"name":5})", .ok = false, .want = {}},
      {.json = R"([1])", .ok = false, .want = {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Row got;
    auto r = Decode(c.json, got);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got.name, c.want.name);
    EXPECT_EQ(got.count, c.want.count);
    EXPECT_EQ(got.p99, c.want.p99);
  }
}

TEST(JsonDecode, NonFiniteTextsListsAndLenientMode) {
  std::vector<Row> rows;
  // Non-finite floats are read from these three quoted words, whereas another text such as "fast"
  // is refused as a mismatch.
  ASSERT_TRUE(Decode(R"([{"p99":"NaN"},{"p99":"Infinity"},{"p99":"-Infinity"}])", rows));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(std::isnan(rows[0].p99));
  EXPECT_EQ(rows[1].p99, std::numeric_limits<float>::infinity());
  EXPECT_EQ(rows[2].p99, -std::numeric_limits<float>::infinity());
  EXPECT_FALSE(Decode(R"({"a":1})", rows));

  // Lenient: the mismatching member stays as it was; the others are still filled.
  Row lenient;
  // The text under name holds a number, which strict mode would refuse; here the call still
  // succeeds and goes on to count.
  EXPECT_TRUE(Decode(R"({"name":7,"count":2})", lenient, Mode::Lenient));
  EXPECT_EQ(lenient.name, "");
  EXPECT_EQ(lenient.count, 2);
}

// A decoder that stopped at the first mismatch would report the wrong cause, so it has to check
// the rest of the text before it settles on an error.
TEST(JsonDecode, TextThatIsNotJsonFailsWithTheParsersErrorEvenAfterAMismatch) {
  struct Case {
    const char* json;
    Mode mode;
    const char* want;
  };
  // Offsets count bytes from zero. In the second text the object takes bytes 0 to 12 and a space
  // byte 13, so the stray x is at 14. In the last, the text is 20 bytes long and the error is at
  // its end.
  const Case cases[] = {
      // The mismatch comes first in the text; the syntax error further on is what is reported.
      {.json = R"([{"count":"3"},{"count":4] )",
       .mode = Mode::Strict,
       .want = "expected ',' or '}' in object at offset 25"},
      {.json = R"({"count":1.5} x)",
       .mode = Mode::Strict,
       .want = "invalid character after top-level value at offset 14"},
      {.json = R"({"count":1.5})",
       .mode = Mode::Strict,
       .want = "json: count: cannot decode number 1.5 into int64"},
      {.json = R"({"name":"a","count":)",
       .mode = Mode::Lenient,
       .want = "unexpected end of JSON input at offset 20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Row got{"before", 1, 0};
    auto r = Decode(c.json, got, c.mode);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.want);
    // Lenient mode forgives mismatched types, not broken syntax: "a" had been read before the text
    // ran out, yet the record keeps its old name.
    if (c.mode == Mode::Lenient) {
      EXPECT_EQ(got.name, "before");  // untouched
    }
  }
}

TEST(JsonRawList, WritesWhatAListOfValuesWrites) {
  // Rows kept as text must come out byte for byte as the same rows held as values would,
  // compact and indented.
  const char* rows[] = {
      R"([1611223199960, "a\u003cb\u0026c\/d", 2.50, -0, 1e400, 12345678901234567890])",
      R"([["x","y\n\u00e9\ud83d\ude00"], "bad \ud800 half", true, false, null, [], {}])",
      R"([{"k":[1,{"deep":"v"}]}, "</script>", "\u2028"])",
      R"([])",
  };
  for (const char* row : rows) {
    SCOPED_TRACE(row);
    platform::json::RawList raw;
    ASSERT_TRUE(Decode(row, raw).has_value());
    std::vector<Value> values;
    ASSERT_TRUE(Decode(row, values).has_value());
    EXPECT_EQ(Encode(raw), Encode(values));
    EXPECT_EQ(Encode(raw, 4), Encode(values, 4));
  }

  platform::json::RawList raw;
  // Null is accepted and read as no rows, but a string or an object is refused.
  ASSERT_TRUE(Decode("null", raw).has_value());
  EXPECT_EQ(Encode(raw), "[]");  // as an empty list of values
  EXPECT_FALSE(Decode(R"("text")", raw).has_value());
  EXPECT_FALSE(Decode(R"({"a":1})", raw).has_value());
}

namespace {

// `depth` arrays, one inside the other, the innermost empty: [[[]]] for 3. Built by moves (a
// braced list would copy the whole tree at each level).
Value nestedArrays(size_t depth) {
  // Starts at one level, and the loop adds depth - 1 more around it, so a depth of 0 also gives
  // one empty array.
  Value v = platform::json::Array{};
  for (size_t i = 1; i < depth; ++i) {
    platform::json::Array outer;
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

// The same with objects, each holding the next under "a".
Value nestedObjects(size_t depth) {
  // The innermost object is empty, so a depth of 512 has 511 "a" keys.
  Value v = platform::json::Object{};
  for (size_t i = 1; i < depth; ++i) {
    platform::json::Object outer;
    outer.emplace_back("a", std::move(v));
    v = std::move(outer);
  }
  return v;
}

// Taken apart from the outside in: dropped at once, a tree this deep would recurse as deep.
void dismantle(Value& v) {
  // Each turn moves the first child out before its parent is replaced, so the parent is destroyed
  // without its subtree. An empty container leaves inner as a default Value, which ends the loop.
  // Only the first child is followed, which suits the single-child trees built above.
  while (v.kind() == Value::Kind::Array || v.kind() == Value::Kind::Object) {
    Value inner;
    if (v.kind() == Value::Kind::Array && !v.asArray().empty()) {
      inner = std::move(v.asArray().front());
    } else if (v.kind() == Value::Kind::Object && !v.asObject().empty()) {
      inner = std::move(v.asObject().front().second);
    }
    v = std::move(inner);
  }
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A record that holds another of its kind, as a Druid filter holds the filters it joins.
struct Link {
  // The null pointer at the end of a chain is omitted when written, so the last record comes out
  // as {}.
  std::shared_ptr<Link> Next;
};

// Built from the innermost record outwards, each new one taking over the previous head. A length
// of 0 still gives one record.
std::shared_ptr<Link> chain(size_t length) {
  auto head = std::make_shared<Link>();
  for (size_t i = 1; i < length; ++i) head = std::make_shared<Link>(Link{std::move(head)});
  return head;
}

// Moving Next out first leaves the released record with no successor, so freeing it does not
// recurse along the chain. It empties the records as it goes, so the caller must be their only
// user.
void dismantle(std::shared_ptr<Link>& head) {
  while (head) head = std::move(head->Next);
}

}  // namespace

template <>
struct platform::json::Shape<Link> {
  static constexpr auto fields = std::make_tuple(Member("next", &Link::Next, OmitEmpty));
};

TEST(JsonWriter, NestsAsDeepAsTheReaderAndWritesNullForDeeper) {
  // 512 levels, as the reader accepts, are written; a container deeper than that is written as
  // null, and the writer is failed. Far deeper trees are not walked to their end.
  struct Case {
    const char* name;
    // A function rather than a finished tree, so each tree is built when its turn comes and taken
    // apart before the next one.
    Value (*tree)(size_t);
    size_t depth;
    std::string want;
  };
  // The limit counts open containers. At 513 arrays, 512 brackets are open and the next array
  // becomes null; at 513 objects all 512 keys are written, the last one with null as its value.
  const Case cases[] = {
      {"512 arrays", nestedArrays, 512, repeat("[", 512) + repeat("]", 512)},
      {"513 arrays", nestedArrays, 513, repeat("[", 512) + "null" + repeat("]", 512)},
      // Walked to its end, a tree this deep overflows the stack.
      {"200000 arrays", nestedArrays, 200000, repeat("[", 512) + "null" + repeat("]", 512)},
      {"512 objects", nestedObjects, 512, repeat(R"({"a":)", 511) + "{}" + repeat("}", 511)},
      {"513 objects", nestedObjects, 513, repeat(R"({"a":)", 512) + "null" + repeat("}", 512)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value tree = c.tree(c.depth);
    platform::json::Writer w;
    w.value(tree);
    EXPECT_EQ(w.str(), c.want);
    EXPECT_EQ(w.failed(), c.depth > 512);
    EXPECT_TRUE(platform::json::Parse(w.str()).has_value());
    // The checks above are EXPECTs so that control reaches this line: leaving early would destroy
    // the deep tree recursively.
    dismantle(tree);
  }

  // After the refused container the writer goes on: its siblings and the closing brackets.
  platform::json::Writer w;
  w.beginObject();
  w.key("deep");
  // The enclosing object uses one of the 512 levels, so 511 arrays fit and the next becomes null.
  w.value(nestedArrays(600));
  w.key("next");
  w.integer(1);
  w.endObject();
  EXPECT_EQ(w.str(),
            R"({"deep":)" + repeat("[", 511) + "null" + repeat("]", 511) + R"(,"next":1})");
  EXPECT_TRUE(w.failed());
  // Clearing resets the failure mark along with the text, so a writer can be reused after a
  // refused tree.
  w.clear();
  w.null();
  EXPECT_EQ(w.str(), "null");
  EXPECT_FALSE(w.failed());
}

TEST(JsonWriter, RecordsNestedTooDeepAreAnErrorOfTryEncode) {
  struct Case {
    size_t length;
    // Empty can stand for the error because no encoded value is an empty text.
    std::string want;  // the text, or empty for the error
  };
  const Case cases[] = {
      {512, repeat(R"({"next":)", 511) + "{}" + repeat("}", 511)},
      {513, ""},
      {1000000, ""},  // followed to its end, a chain this long overflows the stack
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    auto head = chain(c.length);
    // TryEncode turns the writer's failed state into an error, where Encode on the same chain
    // returns the text with null in place of the refused level.
    auto got = platform::json::TryEncode(*head, 2);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, "json: nesting deeper than 512 levels");
      EXPECT_EQ(Encode(*head), repeat(R"({"next":)", 512) + "null" + repeat("}", 512));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, Encode(*head, 2));
      EXPECT_EQ(Encode(*head), c.want);
    }
    dismantle(head);
  }
}

// The limit governs only the choice of layout. When the indented text would exceed it, the value
// is returned compact and whole, even if that is longer than the limit too; a limit of 0 means
// none.
TEST(JsonWriter, TryEncodeWithinIndentsOnlyWhileTheTextStaysWithinTheLimit) {
  auto object = platform::json::Parse(R"({"a":[1,{"b":"x"}],"c":"y"})");
  ASSERT_TRUE(object.has_value());
  const std::string indented = Encode(*object, 2);
  const std::string scalar(100, 'x');
  struct Case {
    const char* name;
    // Held by reference, so the parsed object and the text value must outlive the case list.
    const Value& value;
    int indent;
    size_t limit;
    bool wantIndented;
  };
  const Value text(scalar);
  // The limit is inclusive: a text of exactly that size stays indented, and one byte less switches
  // to compact. The 100-character string takes 102 bytes with its quotes, so under a limit of 50
  // it is reported as not indented although both layouts look alike.
  const Case cases[] = {
      {"indented text exactly at the limit", *object, 2, indented.size(), true},
      {"one byte over it", *object, 2, indented.size() - 1, false},
      {"stopped at its first line", *object, 2, 3, false},
      {"no limit", *object, 2, 0, true},
      {"compact asked for", *object, 0, 1 << 20, false},
      {"a value on one line longer than the limit", text, 2, 50, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = platform::json::TryEncodeWithin(c.value, c.indent, c.limit);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->indented, c.wantIndented);
    EXPECT_EQ(got->text, Encode(c.value, c.wantIndented ? 2 : 0));
  }
  // Nesting too deep is the error whether the indented try stopped first or not.
  auto head = chain(513);
  // With no limit the indented try itself meets the 513th level. With 100 bytes it gives up long
  // before that, so the compact pass has to find the same error.
  for (size_t limit : {size_t{0}, size_t{100}}) {
    auto got = platform::json::TryEncodeWithin(*head, 2, limit);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "json: nesting deeper than 512 levels");
  }
  dismantle(head);
}

TEST(JsonWriter, RowsLaidOutAgainCountTheirNestingToo) {
  // An indented RawList row is laid out through the reader; at depth it must come out as the
  // same tree held as values does, refused levels included.
  for (size_t inner : {12, 13}) {
    SCOPED_TRACE(inner);
    platform::json::Writer viaText(2);
    platform::json::Writer viaTree(2);
    // 500 open arrays leave room for 12 more levels, so an inner depth of 12 just fits and 13 goes
    // one over.
    for (int i = 0; i < 500; ++i) {
      viaText.beginArray();
      viaTree.beginArray();
    }
    // On its own this text is far below the limit. It can be refused only if the levels already
    // open in the writer are added to its own.
    viaText.raw(repeat("[", inner) + repeat("]", inner));
    viaTree.value(nestedArrays(inner));
    // A value after the nested one shows that both writers place separators alike, even after a
    // refused level.
    viaText.string("after");
    viaTree.string("after");
    for (int i = 0; i < 500; ++i) {
      viaText.endArray();
      viaTree.endArray();
    }
    EXPECT_EQ(viaText.str(), viaTree.str());
    EXPECT_EQ(viaText.failed(), inner > 12);
    EXPECT_EQ(viaTree.failed(), inner > 12);
  }

  // Whatever the reader accepts, the writer writes whole: a 512-level row, compact and laid out.
  const std::string text = repeat("[", 512) + repeat("]", 512);
  // The outermost pair of brackets is the list itself, so its single row is 511 levels deep, and
  // together they reach the limit exactly.
  platform::json::RawList raw;
  ASSERT_TRUE(Decode(text, raw).has_value());
  EXPECT_EQ(Encode(raw), text);
  auto values = platform::json::Parse(text);
  ASSERT_TRUE(values.has_value());
  auto laidOut = platform::json::TryEncode(raw, 2);
  ASSERT_TRUE(laidOut.has_value()) << laidOut.error().message;
  EXPECT_EQ(*laidOut, Encode(*values, 2));
}

TEST(JsonDecodeReply, OutcomeIsDecodesForEveryText) {
  // Read through simdjson's index or handed to the hand-written reader, a reply decodes as Decode
  // decodes it, error texts included.
  struct Case {
    const char* name;
    std::string json;
    const char* want;  // the error, or nullptr
  };
  // The case at 512 levels passes the depth check and then fails on type, since an array stands
  // where a Row is expected. At 513 the bracket at offset 512 is one too many, so depth is the
  // error.
  const Case cases[] = {
      {.name = "rows",
       .json = R"([{"name":"a","COUNT":3,"p99":1.5}, {"name":"b\u00e9"}])",
       .want = nullptr},
      {.name = "cut short",
       .json = R"({"name":"a","count":)",
       .want = "unexpected end of JSON input at offset 20"},
      {.name = "a mismatch",
       .json = R"([{"count":1.5}])",
       .want = "json: count: cannot decode number 1.5 into int64"},
      {.name = "a mismatch, then not JSON",
       .json = R"([{"count":"3"},{"count":4] )",
       .want = "expected ',' or '}' in object at offset 25"},
      {.name = "a trailing comma",
       .json = "[{},]",
       .want = "invalid character looking for beginning of value at offset 4"},
      {.name = "invalid UTF-8, which only the hand-written reader takes",
       .json = "[{\"name\":\"bad \xff byte\"}]",
       .want = nullptr},
      {.name = "a control character",
       .json = "[{\"name\":\"a\x01\"}]",
       .want = "invalid control character in string at offset 11"},
      {.name = "512 levels",
       .json = repeat("[", 512) + repeat("]", 512),
       .want = "json: cannot decode array into an object"},
      {.name = "513 levels",
       .json = repeat("[", 513) + repeat("]", 513),
       .want = "exceeded max depth at offset 512"},
      {.name = "nothing", .json = "  ", .want = "unexpected end of JSON input at offset 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Row> viaDecode;
    const auto decoded = Decode(c.json, viaDecode);
    ASSERT_EQ(decoded.has_value(), c.want == nullptr);
    if (c.want != nullptr) {
      // Decode is the yardstick for DecodeReply below, so its own error text is pinned first;
      // otherwise both could change together unnoticed.
      EXPECT_EQ(decoded.error().message, c.want);
    }
    // simdjson needs spare bytes after the text. One round reserves them before appending, the
    // other leaves the capacity to chance, and the outcome must not depend on it.
    for (bool room : {true, false}) {
      std::string body;
      if (room) body.reserve(c.json.size() + platform::json::kReplyPadding);
      body += c.json;
      const auto got = platform::json::DecodeReply<std::vector<Row>>(body);
      ASSERT_EQ(got.has_value(), decoded.has_value());
      if (!got) {
        EXPECT_EQ(got.error().message, decoded.error().message);
        continue;
      }
      // Row has no equality operator, so the lists are compared through their encoded text.
      EXPECT_EQ(Encode(*got), Encode(viaDecode));
    }
  }
}

TEST(JsonRawRows, WritesWhatAListOfOptionalRawListsWrites) {
  using platform::json::RawList;
  using platform::json::RawRows;
  // A null element and an empty list must stay distinct in the output, as they are in the list of
  // optionals. Rows are also respelled as the writer would write them, 1E5 among them.
  const char* lists[] = {
      R"([[1611223199960, "a\u003cb\u0026c", 2.50, -0, 1E5], null, [], [["x"], {"k": [true]}]])",
      "[]",
  };
  for (const char* text : lists) {
    SCOPED_TRACE(text);
    std::vector<std::optional<RawList>> rows;
    ASSERT_TRUE(Decode(text, rows).has_value());
    RawRows viaReader;
    ASSERT_TRUE(Decode(text, viaReader).has_value());
    const auto viaIndex = platform::json::DecodeReply<RawRows>(text);
    ASSERT_TRUE(viaIndex.has_value());
    for (int indent : {0, 2}) {
      EXPECT_EQ(Encode(viaReader, indent), Encode(rows, indent));
      EXPECT_EQ(Encode(*viaIndex, indent), Encode(rows, indent));
    }
  }
  // What is not a list or null as an element fails as it would in the list of RawLists.
  RawRows rows;
  // The first element is acceptable, so the refusal has to come from the second and must fail the
  // whole list.
  const auto refused = Decode(R"([[1], "text"])", rows);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "json: cannot decode string into a list");
  EXPECT_EQ(platform::json::DecodeReply<RawRows>(R"([[1], "text"])").error().message,
            refused.error().message);
}

TEST(JsonDecodeReply, BigRepliesAreReadAWindowAtATime) {
  // Over a few of the reply reader's windows: texts holding commas and brackets, which no window
  // may be cut in, and a text longer than a window, which makes one window longer.
  using platform::json::RawRows;
  std::string text = "[";
  // Rows are added until the text fills three windows. Each takes about 65 bytes, so row 2000
  // starts near 130 kB, and three windows must exceed that for the oversized string to be
  // included.
  for (int row = 0; text.size() < 3 * platform::json::ReplyReader::kWindow; ++row) {
    if (row > 0) text += ",";
    text += "[" + std::to_string(row) +
            R"(,"SELECT a, b FROM t WHERE c > 0","[1,2], {\"k\":[3]}",)" +
            (row == 2000 ? "\"" + std::string(platform::json::ReplyReader::kWindow + 5, 'x') + "\""
                         : "null") +
            "]";
  }
  text += "]";
  RawRows viaReader;
  ASSERT_TRUE(Decode(text, viaReader).has_value());
  RawRows viaIndex;
  // Called directly because DecodeReply falls back to the hand-written reader without saying so; a
  // true result here proves that the windowed path read the whole text.
  ASSERT_TRUE(platform::json::DecodeIndexed(text, viaIndex));  // not handed on
  EXPECT_EQ(viaIndex.text(), viaReader.text());
  const auto viaReply = platform::json::DecodeReply<RawRows>(text);
  ASSERT_TRUE(viaReply.has_value());
  EXPECT_EQ(viaReply->text(), viaReader.text());
}
