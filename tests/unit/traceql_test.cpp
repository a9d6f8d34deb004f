// TraceQL: what the parser accepts and refuses (with where), the shape it reads spanset
// operators, pipelines and metrics stages into, and the Druid SQL condition each span filter
// becomes through the span schema.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "spans/errors.h"
#include "tempo/traceql/conditions.h"
#include "tempo/traceql/parser.h"
#include "tempo/traceql/search_sql.h"

namespace tempo::traceql {
namespace {

// The condition of a query made of one filter.
std::string conditionOf(std::string_view query) {
  // A failed parse comes back as text, not as an assertion, so a bad row shows the parser's
  // message beside its expected SQL and the remaining rows still run.
  auto q = Parse(query);
  if (!q) return "error: " + q.error().message;
  auto* filter = std::get_if<SpansetFilter>(&q->spans->node);
  // get_if gives null when the root is an operator or a pipeline, which have no single condition
  // to return.
  if (!filter) return "not one filter";
  return SpanSqlCondition(filter->condition);
}

// The value of a stored tag at its key's offset.
std::string tag(std::string_view key) {
  // TagsKeys and TagsValues run in parallel, so the key's offset in one finds its value in the
  // other. An absent key has no offset of zero or more, and a CASE without ELSE then yields NULL,
  // which is what the nil rows rely on. The key is pasted in as it stands, so one with a quote
  // would need it doubled first.
  std::string offset = "MV_OFFSET_OF(TagsKeys, '" + std::string(key) + "')";
  return "CASE WHEN " + offset + " >= 0 THEN MV_OFFSET(TagsValues, " + offset + ") END";
}
// Tag values are text, on which '10' sorts before '9'; the cast makes the comparison numeric.
std::string number(std::string_view key) { return "CAST(" + tag(key) + " AS DOUBLE)"; }

const std::string kError = spans::ErrorSpanSqlCondition();
// The complement of an OR is the AND of both complements, each with its own null check. For a span
// with no StatusCode, "StatusCode < 500" is NULL and would drop the row; the IS NULL test keeps it
// as not an error. This text is written by hand, so it has to change along with the definition
// behind kError.
const std::string kNotError =
    "((StatusCode IS NULL OR StatusCode < 500) AND (Tags IS NULL OR NOT (MV_CONTAINS(Tags, "
    "'error:true') OR MV_CONTAINS(Tags, 'otel.status_code:ERROR'))))";

// Rows are compared as exact text, so parentheses and spacing are part of what is fixed: each &&
// or || puts one pair around its two sides.
TEST(TraceqlConditions, EachFilterBecomesItsSqlCondition) {
  struct Case {
    // Owning strings, because many expectations are joined at run time from tag(), number() and
    // kError; a pointer into such a temporary would dangle.
    std::string query, condition;
  };
  // Some rows traced: 1h30m is 3600 + 1800 = 5400 seconds, so 5'400'000'000'000 in the nanoseconds
  // of DurationNano. Negating (name = "a" || span.x > 2) gives an AND of two complements, each of
  // which lets NULL through, so a span without x passes the second. kind = unspecified takes NULL
  // and whatever lies outside '1' to '5', so no span is left without a kind. span.http.status_code
  // reads the column when it is above 0 and the tag otherwise.
  const std::vector<Case> cases = {
      {"{}", "TRUE"},
      // What Grafana's search builder writes.
      {R"({resource.service.name="cart" && name="GET /x" && status=error && duration>100ms && duration<=2s})",
       "((((ServiceName = 'cart' AND Name = 'GET /x') AND " + kError +
           ") AND DurationNano > 100000000) AND DurationNano <= 2000000000)"},
      // One level for && and ||, left to right; parentheses group.
      {"{ span.a = 1 || span.b = 2 && span.c = 3 }",
       "((" + number("a") + " = 1 OR " + number("b") + " = 2) AND " + number("c") + " = 3)"},
      {"{ span.a = 1 || (span.b = 2 && span.c = 3) }",
       "(" + number("a") + " = 1 OR (" + number("b") + " = 2 AND " + number("c") + " = 3))"},
      // A stored tag: equality through Tags, anything else on the value at the key's offset,
      // numerically for a number; every quote of the query doubled inside its literal.
      {R"({ span.http.method = "GET" })", "MV_CONTAINS(Tags, 'http.method:GET')"},
      {R"({ span.x = "it's" })", "MV_CONTAINS(Tags, 'x:it''s')"},
      {R"({ span.http.method != "GET" })", tag("http.method") + " <> 'GET'"},
      {R"({ span.x > "b" })", tag("x") + " > 'b'"},
      {"{ span.x >= -1.5 }", number("x") + " >= -1.5"},
      {"{ span.x = true }", "MV_CONTAINS(Tags, 'x:true')"},
      {"{ span.x = nil }", tag("x") + " IS NULL"},
      {"{ span.x != nil }", tag("x") + " IS NOT NULL"},
      {R"({ span."with space".y = `raw\n` })", R"(MV_CONTAINS(Tags, 'with space.y:raw\n'))"},
      // Regular expressions fully anchored; `!~` keeps only spans that have the value.
      {R"({ name =~ "GET .*" })", "REGEXP_LIKE(Name, '^(?:GET .*)$')"},
      {R"({ span.x !~ "a|b'" })",
       "(" + tag("x") + " IS NOT NULL AND NOT REGEXP_LIKE(" + tag("x") + ", '^(?:a|b'')$'))"},
      {R"({ !(name !~ "a") })", "(Name IS NULL OR REGEXP_LIKE(Name, '^(?:a)$'))"},
      // `!` is the complement, spelt out with the nulls Druid's NOT would drop.
      {R"({ !(span.x = "a") })", "(Tags IS NULL OR NOT (MV_CONTAINS(Tags, 'x:a')))"},
      {R"({ !(name = "a" || span.x > 2) })", "((Name IS NULL OR NOT (Name = 'a')) AND (" +
                                                 number("x") + " IS NULL OR NOT (" + number("x") +
                                                 " > 2)))"},
      {"{ !(!(span.x = nil)) }", tag("x") + " IS NULL"},
      // Status by the one error definition; ok is what the instrumentation said, unless error.
      {"{ status = error }", kError},
      {"{ status != error }", kNotError},
      {"{ status = ok }", "(MV_CONTAINS(Tags, 'otel.status_code:OK') AND " + kNotError + ")"},
      {"{ status = unset }",
       "((Tags IS NULL OR NOT (MV_CONTAINS(Tags, 'otel.status_code:OK'))) AND " + kNotError + ")"},
      {"{ kind = server }", "Kind = '2'"},
      {"{ kind != consumer }", "(Kind IS NULL OR NOT (Kind = '5'))"},
      {"{ kind = unspecified }", "(Kind IS NULL OR NOT (Kind IN ('1', '2', '3', '4', '5')))"},
      {"{ name != nil }", "TRUE"},
      // Durations in every unit, compound and fractional.
      {"{ duration > 1.5s }", "DurationNano > 1500000000"},
      {"{ duration >= 1h30m }", "DurationNano >= 5400000000000"},
      {"{ duration < 250us && duration < 3\xC2\xB5s && duration != 7ns }",
       "((DurationNano < 250000 AND DurationNano < 3000) AND DurationNano <> 7)"},
      {"{ duration = .5ms }", "DurationNano = 500000"},
      // Escapes of Go's string literals.
      {R"({ name = "a\"\\\t\u00e9\x41\101" })",
       "Name = 'a\"\\\t\xC3\xA9"
       "AA'"},
      // Unscoped: the span's tag, or for service.name also the resource's.
      {R"({ .service.name = "cart" })",
       "(MV_CONTAINS(Tags, 'service.name:cart') OR ServiceName = 'cart')"},
      {R"({ .service.name = nil })",
       "(" + tag("service.name") + " IS NULL AND ServiceName IS NULL)"},
      {R"({ .http.method =~ "G.*" })", "REGEXP_LIKE(" + tag("http.method") + ", '^(?:G.*)$')"},
      // Tags the view derives from columns are searched as the view shows them.
      {"{ span.error = true }", kError},
      {"{ span.error = nil }", kNotError},
      {"{ span.error = false }", "FALSE"},
      {"{ span.http.status_code >= 500 }",
       "CASE WHEN StatusCode > 0 THEN CAST(StatusCode AS DOUBLE) ELSE " +
           number("http.status_code") + " END >= 500"},
      {R"({ span.http.url = "https://a/b" })",
       "COALESCE(NULLIF(ExternalHttpUrl, ''), " + tag("http.url") + ") = 'https://a/b'"},
      {R"({ span.span.kind = "server" })",
       "COALESCE(CASE Kind WHEN '1' THEN 'internal' WHEN '2' THEN 'server' WHEN '3' THEN "
       "'client' WHEN '4' THEN 'producer' WHEN '5' THEN 'consumer' END, " +
           tag("span.kind") + ") = 'server'"},
  };
  for (const auto& c : cases) EXPECT_EQ(conditionOf(c.query), c.condition) << c.query;
}

TEST(TraceqlParse, RefusesWithWhereItStopped) {
  struct Case {
    std::string query, message;
  };
  // The two prefixes stand for two classes of refusal: u for constructs that are named but not
  // supported, p for errors of syntax or type. The loop below derives the expected unsupported
  // flag from the prefix, so a new row has to start with the right one.
  const std::string u = "unsupported TraceQL: ";
  const std::string p = "invalid TraceQL query: parse error at ";
  // In a+b{2,}c.{0,99}[x]* four repetitions count as unbounded, so an upper bound as large as 99
  // counts like none. (.*x){5}z is refused although the group repeats a fixed five times, since
  // the inner .* can divide the text between the passes in many ways. a)|(b has as many opening as
  // closing parentheses, but wrapped as ^(?:a)|(b)$ it would anchor each alternative at one end
  // only.
  const std::vector<Case> cases = {
      // Outside the subset: named, never answered.
      {"{ span.a = 1 } >> { span.b = 2 }", u + "structural operator >> at line 1, col 16"},
      {"{ span.a = 1 } > { span.b = 2 }", u + "structural operator > at line 1, col 16"},
      {"{ span.a = 1 } ~ { span.b = 2 }", u + "structural operator ~ at line 1, col 16"},
      {"{ span.a = 1 } &>> { span.b = 2 }", u + "structural operator &>> at line 1, col 16"},
      {"{ span.a = 1 } | select(span.b)", u + "select() at line 1, col 18"},
      {"{ } | by(span.b)", u + "by() at line 1, col 7"},
      {"{ } | frobnicate()", u + "unknown function frobnicate at line 1, col 7"},
      {"{ } | { span.a = 1 }", u + "spanset filter as a pipeline stage at line 1, col 7"},
      {"{ } | compare({status=error})", u + "compare() at line 1, col 7"},
      {"{ } | rate()",
       u + "metrics function rate() in a search (use the metrics routes) at line 1, col 7"},
      {"{ } with(most_recent=true)", u + "query hints with(…) at line 1, col 5"},
      {R"({ statusMessage = "x" })",
       u + "statusMessage (no status message is stored) at line 1, col 3"},
      {R"({ resource.host = "x" })", u + "resource attribute resource.host (only "
                                         "resource.service.name is stored) at line 1, col 3"},
      {"{ event.name = \"x\" }", u + "event scope at line 1, col 3"},
      {"{ parent.span.x = 1 }", u + "parent scope at line 1, col 3"},
      {"{ trace:rootName = \"x\" }", u + "intrinsic trace:rootName at line 1, col 3"},
      {"{ traceDuration > 1s }", u + "intrinsic traceDuration at line 1, col 3"},
      {"{ span.x + 1 > 2 }", u + "arithmetic + at line 1, col 10"},
      {"{ span.x > 5ms }", u + "duration compared with an attribute at line 1, col 12"},
      {"{ !span.x = 1 }", u + "'!' before anything but a parenthesized condition at line 1, col 4"},
      {"{ span.flag }", u + "span.flag without a comparison at line 1, col 3"},
      // Syntax and types; columns count bytes, lines restart after a newline.
      {"{ name = \"GET\" ", p + "line 1, col 16: expected '}', found end of query"},
      {"{ name = \"a", p + "line 1, col 10: unterminated string"},
      {"{\n  name = \"a\n\" }", p + "line 2, col 12: newline in string"},
      {"{ name = \"\\q\" }", p + "line 1, col 11: unknown escape in string"},
      {"{ a = 1 }", p + "line 1, col 3: unknown field a"},
      {"{ name = 1 }", p + "line 1, col 3: name = needs a string"},
      {"{ duration > 5 }", p + "line 1, col 3: duration > needs a duration (e.g. 100ms)"},
      {"{ status > ok }", p + "line 1, col 3: status > needs = or != and ok, error or unset"},
      {"{ kind = error }", p + "line 1, col 3: kind = needs = or != and a span kind"},
      {"{ span.x = server }",
       p + "line 1, col 3: span.x = compares an attribute with a status or kind keyword"},
      {"{ span.x =~ 5 }", p + "line 1, col 3: span.x =~ needs a string regular expression"},
      {"{ span.x < nil }", p + "line 1, col 3: span.x < nil: nil takes only = and !="},
      {"{ duration > 5x }", p + "line 1, col 15: unknown duration unit"},
      {"{ duration > 99999999999h }", p + "line 1, col 14: duration out of range"},
      {"{ span.x = 99999999999999999999 }", p + "line 1, col 12: integer out of range"},
      {"{ span. = 1 }", p + "line 1, col 8: attribute name expected"},
      {"{ span.x = 1 } && span.y", p + "line 1, col 19: expected '{' or '(', found attribute"},
      {"{ } | count() > 2s", p + "line 1, col 17: count() compares with a number"},
      {"{ } | avg(duration) > 20", p + "line 1, col 23: avg() compares with a duration"},
      {"{ } | avg(name) > 20", p + "line 1, col 11: name is not numeric"},
      {"", p + "line 1, col 1: expected '{' or '(', found end of query"},
      {"{ name = \"a\" } }", p + "line 1, col 16: unexpected '}'"},
      {"{ name = \"a\" } & { }", p + "line 1, col 16: '&' must be '&&'"},
      // A regular expression that could end its anchoring group early, or read differently on
      // Druid's engine, is refused.
      {R"({ name =~ "a)|(b" })", p + "line 1, col 11: unbalanced ')' in a regular expression"},
      {R"({ name =~ "(a" })", p + "line 1, col 11: unbalanced '(' in a regular expression"},
      {R"({ name =~ "a\\" })",
       p + "line 1, col 11: a regular expression cannot end with a backslash"},
      {R"x({ name =~ "\\Q)" })x", p + "line 1, col 11: \\Q without \\E in a regular expression"},
      {R"({ name =~ "[[]" })", p + "line 1, col 11: write '[' as '\\[' in a character class"},
      {R"({ name =~ "[])]" })", p + "line 1, col 11: write ']' as '\\]' in a character class"},
      {R"({ name =~ "[a&&b]" })", p + "line 1, col 11: '&&' in a character class"},
      {R"({ name =~ "(?x)a" })", p + "line 1, col 11: the flag x in a regular expression"},
      {R"({ name =~ "[a" })", p + "line 1, col 11: unterminated character class"},
      // Forms of Druid's engine that TraceQL's dialect does not have.
      {R"({ name =~ "(a)\\1" })", p + "line 1, col 11: a backreference in a regular expression"},
      {R"x({ name =~ "(?=a)a" })x",
       p + "line 1, col 11: a lookaround or atomic group in a regular expression"},
      {R"x({ name =~ "(?>a)" })x",
       p + "line 1, col 11: a lookaround or atomic group in a regular expression"},
      {R"({ name =~ "a*+" })",
       p + "line 1, col 11: a possessive quantifier in a regular expression"},
      // Patterns whose matching time on a backtracking engine grows exponentially, or as a high
      // power of the value's length, with no time-out able to stop one value's match.
      {R"({ name =~ "(.*x){5}z" })",
       u + "a repetition inside a repeated group in a regular expression (its matching time grows "
           "exponentially) at line 1, col 11"},
      {R"({ name =~ "((a)b?)+" })",
       u + "a repetition inside a repeated group in a regular expression (its matching time grows "
           "exponentially) at line 1, col 11"},
      {R"({ name =~ ".*.*.*.*z" })",
       u + "more than 3 unbounded repetitions in a regular expression at line 1, col 11"},
      {R"({ name =~ "a+b{2,}c.{0,99}[x]*" })",
       u + "more than 3 unbounded repetitions in a regular expression at line 1, col 11"},
  };
  for (const auto& c : cases) {
    auto q = Parse(c.query);
    ASSERT_FALSE(q.has_value()) << c.query;
    EXPECT_EQ(q.error().message, c.message) << c.query;
    EXPECT_EQ(q.error().unsupported, c.message.starts_with(u)) << c.query;
    // Both classes of refusal become the same BadParameter kind; the flag and the message tell
    // them apart.
    EXPECT_EQ(q.error().ToError().kind, platform::ErrorKind::BadParameter);
  }
  // Regular expressions that stay whole pass.
  for (std::string_view ok :
       {R"({ name =~ "a\\)b" })", R"({ name =~ "[)(]|\\Q)(\\E" })",
        R"({ name =~ "(?i)(a|b)+[^\\]x]" })",
        // Three unbounded repetitions; repeated groups without one inside;
        // quantifiers escaped, quoted or in a class; a bound under ten.
        R"({ name =~ ".*foo.*bar.*" })", R"({ name =~ "(ab)*(c|d)+(e?)?" })",
        R"({ name =~ "\\*\\+[*+]\\Q**\\E(a{2}){9}" })", R"({ name =~ "(a*)?b*?" })"}) {
    // The doubled backslashes are TraceQL string escapes, so a\\)b is the pattern a\)b.
    // Parentheses that are escaped, in a class or between \Q and \E are literal and need no
    // partner. .*foo.*bar.* sits exactly at the limit of three. In (a*)?b*? the group runs at most
    // once, and the last ? makes its quantifier lazy, not possessive.
    auto q = Parse(ok);
    EXPECT_TRUE(q.has_value()) << ok << ": " << q.error().message;
  }
  EXPECT_FALSE(Parse(std::string(kMaxQueryBytes + 1, ' ')).has_value());
  // The parentheses balance, so it is their number that is refused, not the syntax.
  EXPECT_FALSE(Parse(std::string(1000, '(') + "{}" + std::string(1000, ')')).has_value());
}

TEST(TraceqlParse, SpansetOperatorsAndPipelines) {
  // One level for && and || between spansets, left to right.
  auto q = Parse(R"({ name = "a" } && { name = "b" } || { kind = client })");
  ASSERT_TRUE(q.has_value());
  // std::get throws on the wrong alternative, which fails the test, so each access also checks the
  // tree's shape. The reference points into the tree that q owns, and q is assigned again below,
  // so it must not be used after that.
  auto& top = std::get<SpansetOp>(q->spans->node);
  EXPECT_EQ(top.op, LogicOp::Or);
  EXPECT_EQ(std::get<SpansetOp>(top.left->node).op, LogicOp::And);
  // position is the operator's byte offset counted from 0: two filters of 14 bytes, 4 bytes for
  // the && with its spaces, and one more space make 33. Messages count columns from 1, so there
  // the same place would be col 34.
  EXPECT_EQ(q->spans->position, 33u);

  // A parenthesized pipeline joined to a filter; the stage keeps its aggregate and value.
  q = Parse("({ span.a = 1 } | avg(duration) > 20ms | count() >= 2) && { }");
  ASSERT_TRUE(q.has_value());
  auto& both = std::get<SpansetOp>(q->spans->node);
  // The last stage is the outermost node: count() >= 2 wraps avg(duration) > 20ms, which wraps the
  // filter. Following a pipeline in its written order therefore means descending through input
  // first.
  auto& outer = std::get<Pipeline>(both.left->node);
  EXPECT_EQ(outer.stage.aggregate, Aggregate::Count);
  EXPECT_EQ(outer.stage.op, CompareOp::Ge);
  // A literal keeps its type: 2 is a 64-bit integer here, while 20ms below is a Duration of 20 *
  // 1'000'000 ns. Telling them apart is what lets count() > 2s and avg(duration) > 20 be refused.
  EXPECT_EQ(outer.stage.value.value, Value(int64_t{2}));
  auto& inner = std::get<Pipeline>(outer.input->node);
  EXPECT_EQ(inner.stage.aggregate, Aggregate::Avg);
  EXPECT_EQ(inner.stage.field->intrinsic, Intrinsic::Duration);
  EXPECT_EQ(inner.stage.value.value, Value(Duration{20'000'000}));

  // A bare scalar filter runs over every span.
  q = Parse("count() > 10");
  ASSERT_TRUE(q.has_value());
  auto& bare = std::get<Pipeline>(q->spans->node);
  // The query names no spanset, so the parser supplies the input filter itself. A null condition
  // means there is nothing to check, and code that walks the tree has to allow for it.
  EXPECT_EQ(std::get<SpansetFilter>(bare.input->node).condition, nullptr);
  EXPECT_EQ(bare.stage.value.value, Value(int64_t{10}));
}

TEST(TraceqlParse, MetricsStage) {
  // The second argument of Parse admits metrics functions; without it "{ } | rate()" is refused as
  // belonging to the metrics routes.
  auto q = Parse(
      R"({ status = error } | quantile_over_time(duration, .5, 0.9, 1) by (resource.service.name, span."http.route", name))",
      true);
  ASSERT_TRUE(q.has_value()) << q.error().message;
  ASSERT_TRUE(q->metrics.has_value());
  EXPECT_EQ(q->metrics->function, MetricsFunction::QuantileOverTime);
  EXPECT_EQ(q->metrics->field->intrinsic, Intrinsic::Duration);
  EXPECT_EQ(q->metrics->quantiles, (std::vector<double>{0.5, 0.9, 1}));
  ASSERT_EQ(q->metrics->by.size(), 3u);
  EXPECT_EQ(q->metrics->by[0].scope, Scope::Resource);
  EXPECT_EQ(q->metrics->by[0].key, "service.name");
  EXPECT_EQ(q->metrics->by[1].key, "http.route");
  // key holds the name without its quotes, while written keeps the query's own spelling, scope and
  // quotes included.
  EXPECT_EQ(q->metrics->by[1].written, R"(span."http.route")");
  EXPECT_EQ(q->metrics->by[2].intrinsic, Intrinsic::Name);

  struct Case {
    std::string query;
    MetricsFunction function;
    // True where the function aggregates a value and so takes a field; rate and count_over_time
    // only count spans, and their field stays empty.
    bool field;
  };
  for (const auto& c : std::vector<Case>{
           {"{ } | rate()", MetricsFunction::Rate, false},
           {"{ } | count_over_time() by (kind)", MetricsFunction::CountOverTime, false},
           {"{ } | histogram_over_time(duration)", MetricsFunction::HistogramOverTime, true},
           {"{ } | avg_over_time(span.bytes)", MetricsFunction::AvgOverTime, true},
           {"{ } | min_over_time(duration)", MetricsFunction::MinOverTime, true},
           {"{ } | max_over_time(duration)", MetricsFunction::MaxOverTime, true}}) {
    auto m = Parse(c.query, true);
    ASSERT_TRUE(m.has_value()) << c.query << ": " << m.error().message;
    EXPECT_EQ(m->metrics->function, c.function) << c.query;
    EXPECT_EQ(m->metrics->field.has_value(), c.field) << c.query;
  }
  const std::string p = "invalid TraceQL query: parse error at ";
  // With no quantile the error falls on the closing parenthesis at col 34, where a comma should
  // have followed; with 1.5 it falls on the number at col 36. A bare rate() is refused, although a
  // bare count() > 10 in a search is given a filter over every span.
  for (auto [query, message] : std::vector<std::pair<std::string, std::string>>{
           {"{ } | quantile_over_time(duration)",
            p + "line 1, col 34: quantile_over_time needs a quantile"},
           {"{ } | quantile_over_time(duration, 1.5)",
            p + "line 1, col 36: a quantile is a number from 0 to 1"},
           {"{ } | rate() | topk(5)",
            "unsupported TraceQL: a pipeline stage after a metrics function at line 1, col 14"},
           {"{ } | rate() by ()", p + "line 1, col 18: expected a field, found ')'"},
           {"rate()", p + "line 1, col 1: rate() must follow a spanset and '|'"},
       }) {
    auto m = Parse(query, true);
    ASSERT_FALSE(m.has_value()) << query;
    EXPECT_EQ(m.error().message, message);
  }
}

// A search becomes two conditions: spans picks rows before grouping, having tests each trace's
// group. Producer && consumer cannot be an AND on rows, since one span has one kind; rows of
// either kind are kept and the group must hold at least one of each. For one filter, or a plain
// ||, having is empty because a trace has a group only if some span matched.
TEST(TraceqlSearch, TraceLevelConditions) {
  struct Case {
    std::string query, spans, having;
  };
  const std::string a = "Kind = '4'", b = "Kind = '5'";
  // True when at least one span of the trace meets the condition. FILTER narrows this one
  // aggregate, so several conditions can be counted over the same group.
  auto some = [](const std::string& c) { return "COUNT(*) FILTER (WHERE " + c + ") > 0"; };
  // In the avg row 1.5ms becomes 1500000 because DurationNano is averaged in nanoseconds, and the
  // FILTER repeats the || condition so that the average covers that spanset alone. In the sum row
  // the tag's text is cast before SUM, and 1.5 stays a plain number.
  const std::vector<Case> cases = {
      // One span suffices: the filter, or either of two.
      {"{ kind = producer }", a, ""},
      {"{ kind = producer } || { kind = consumer }", "(" + a + " OR " + b + ")", ""},
      // Both in one trace; the spans of both are returned.
      {"{ kind = producer } && { kind = consumer }", "(" + a + " OR " + b + ")",
       "(" + some(a) + " AND " + some(b) + ")"},
      // Scalar filters over the spans of the spanset before them, numbers or nanoseconds.
      {"{ kind = producer } | count() > 2", a,
       "(" + some(a) + " AND COUNT(*) FILTER (WHERE " + a + ") > 2)"},
      {"({ kind = producer } || { kind = consumer }) | avg(duration) >= 1.5ms",
       "(" + a + " OR " + b + ")",
       "((" + some(a) + " OR " + some(b) + ") AND AVG(DurationNano) FILTER (WHERE (" + a + " OR " +
           b + ")) >= 1500000)"},
      {"{ } | sum(span.bytes) != 1.5", "TRUE",
       "(" + some("TRUE") + " AND SUM(" + number("bytes") + ") FILTER (WHERE TRUE) <> 1.5)"},
  };
  for (const auto& c : cases) {
    auto q = Parse(c.query);
    ASSERT_TRUE(q.has_value()) << c.query << ": " << q.error().message;
    auto t = TraceSqlCondition(*q->spans);
    EXPECT_EQ(t.spans, c.spans) << c.query;
    EXPECT_EQ(t.having, c.having) << c.query;
  }
  // Which spans `||` returns would depend on which side's scalar filter held.
  auto refused = Parse("({ kind = producer } | count() > 2) || { kind = consumer }");
  ASSERT_FALSE(refused.has_value());
  // Col 37 is the || itself, after 35 bytes of parenthesized pipeline and a space.
  EXPECT_EQ(refused.error().message,
            "unsupported TraceQL: || beside a scalar filter at line 1, col 37");

  auto q = Parse("{ kind = producer } && { kind = consumer }");
  // The range is half open: 3'600'000'000'000 ns is 01:00:00, and a span at exactly that time is
  // left out. HAVING sees only rows that passed WHERE, so a trace with its producer inside the
  // hour and its consumer outside is not found. matched counts the kept spans, not the whole
  // trace. The limit applies after sorting, so it keeps the 20 traces with the newest matching
  // spans.
  EXPECT_EQ(TraceIdsStatement("spans", TraceSqlCondition(*q->spans), platform::TimePoint{0},
                              platform::TimePoint{3'600'000'000'000}, 20),
            "SELECT TraceId, MAX(__time) AS newest, COUNT(*) AS matched FROM spans WHERE __time >= "
            "'1970-01-01T00:00:00Z' AND __time < '1970-01-01T01:00:00Z' AND ((" +
                a + " OR " + b + ")) GROUP BY TraceId HAVING (" + some(a) + " AND " + some(b) +
                ") ORDER BY newest DESC LIMIT 20");
}

}  // namespace
}  // namespace tempo::traceql
