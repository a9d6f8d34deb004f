// The pure pieces of the query API under /jaeger: its statements and scan bodies byte for byte,
// the parameter texts the end-to-end suite cannot send (a path with a malformed escape never
// passes the HTTP server), and the reading of stored rows into spans.
#include <gtest/gtest.h>

#include "jaeger/params.h"
#include "jaeger/span_model.h"
#include "jaeger/statements.h"
#include "platform/json/json.h"

namespace {

using namespace jaeger;

// Nanoseconds since the Unix epoch: 1611136800 seconds times 10^9 is about 1.6e18, which fits an
// int64_t. The LL suffix on the first factor makes the whole product 64 bits wide.
constexpr int64_t kT0 = 1611136800LL * 1000 * 1000 * 1000;  // 2021-01-20T10:00:00Z
// In the same unit as kT0, so kT0 + kHour reads as 2021-01-20T11:00:00Z in the expected texts.
constexpr int64_t kHour = 3600LL * 1000 * 1000 * 1000;

// The callee of a client span: its peer.service tag, else its URL's host.
constexpr const char* kCallee =
    "COALESCE(CASE WHEN MV_OFFSET_OF(TagsKeys, 'peer.service') >= 0 THEN MV_OFFSET(TagsValues, "
    "MV_OFFSET_OF(TagsKeys, 'peer.service')) END, REGEXP_EXTRACT(ExternalHttpUrl, "
    "'^[A-Za-z][A-Za-z0-9+.-]*://([^/?#:@]+)', 1))";

// The destination of a producer or consumer span: its messaging.destination.name tag, else its
// messaging.destination tag.
constexpr const char* kDestination =
    "COALESCE(CASE WHEN MV_OFFSET_OF(TagsKeys, 'messaging.destination.name') >= 0 THEN "
    "MV_OFFSET(TagsValues, MV_OFFSET_OF(TagsKeys, 'messaging.destination.name')) END, CASE WHEN "
    "MV_OFFSET_OF(TagsKeys, 'messaging.destination') >= 0 THEN MV_OFFSET(TagsValues, "
    "MV_OFFSET_OF(TagsKeys, 'messaging.destination')) END)";

// Statements are compared as whole strings, so a change of spacing, clause order or default limit
// fails here. A quote inside a literal must be doubled: o'brien becomes 'o''brien'.
TEST(JaegerStatements, ExactText) {
  // Every search condition is set, to show the order in which they are joined. The two tags take
  // different paths: error=true widens to a status code test or either of two stored tags, while
  // the other becomes one MV_CONTAINS on key and value joined by a colon, with the quote in its
  // key doubled.
  TraceSearchParams search{.service = "o'brien",
                           .operation = "GET /",
                           .tags = {{"error", "true"}, {"k'", "v:1"}},
                           .start = {kT0},
                           .end = {kT0 + kHour},
                           .minDurationNanos = 1000,
                           .maxDurationNanos = 2000,
                           .limit = 5};
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // Time ranges include their start and exclude their end. A kind given by name is compared in its
  // stored form, so "client" becomes '3', and an empty kind adds no condition. A search that sets
  // no limit gets 20, and the listing statements carry a fixed 10000.
  const Case cases[] = {
      {.name = "services",
       .got = ServicesStatement("spans"),
       .want = "SELECT ServiceName FROM spans GROUP BY ServiceName ORDER BY ServiceName LIMIT "
               "10000"},
      {.name = "operation names",
       .got = OperationNamesStatement("spans", "o'brien"),
       .want = "SELECT Name FROM spans WHERE ServiceName = 'o''brien' GROUP BY Name ORDER BY Name "
               "LIMIT 10000"},
      {.name = "operations of any kind",
       .got = OperationsStatement("spans", {.service = "cart", .kind = ""}),
       .want = "SELECT Name, Kind FROM spans WHERE ServiceName = 'cart' GROUP BY Name, Kind ORDER "
               "BY Name, Kind LIMIT 10000"},
      {.name = "operations of one kind",
       .got = OperationsStatement("spans", {.service = "cart", .kind = "client"}),
       .want = "SELECT Name, Kind FROM spans WHERE ServiceName = 'cart' AND Kind = '3' GROUP BY "
               "Name, Kind ORDER BY Name, Kind LIMIT 10000"},
      {.name = "trace ids, every condition",
       .got = TraceIdsStatement("spans", search),
       .want = "SELECT TraceId, MAX(__time) AS newest FROM spans WHERE __time >= "
               "'2021-01-20T10:00:00Z' AND __time < '2021-01-20T11:00:00Z' AND ServiceName = "
               "'o''brien' AND Name = 'GET /' AND DurationNano >= 1000 AND DurationNano <= 2000 "
               "AND (StatusCode >= 500 OR MV_CONTAINS(Tags, 'error:true') OR MV_CONTAINS(Tags, "
               "'otel.status_code:ERROR')) "
               "AND MV_CONTAINS(Tags, 'k'':v:1') GROUP BY TraceId ORDER BY newest DESC LIMIT 5"},
      {.name = "trace ids, service alone",
       .got = TraceIdsStatement("spans", {.service = "cart", .start = {kT0}, .end = {kT0 + kHour}}),
       .want = "SELECT TraceId, MAX(__time) AS newest FROM spans WHERE __time >= "
               "'2021-01-20T10:00:00Z' AND __time < '2021-01-20T11:00:00Z' AND ServiceName = "
               "'cart' GROUP BY TraceId ORDER BY newest DESC LIMIT 20"},
      {.name = "dependencies",
       .got = DependenciesStatement("spans", {.start = {kT0}, .end = {kT0 + kHour}}),
       .want = "SELECT ServiceName AS parent, " + std::string(kCallee) +
               " AS child, COUNT(*) AS callCount FROM spans WHERE Kind = '3' AND __time >= "
               "'2021-01-20T10:00:00Z' AND __time < '2021-01-20T11:00:00Z' AND " +
               kCallee + " IS NOT NULL GROUP BY ServiceName, " + kCallee +
               " ORDER BY callCount DESC LIMIT 10000"},
      {.name = "dependencies of one service",
       .got = DependenciesStatement("spans",
                                    {.start = {kT0}, .end = {kT0 + kHour}, .service = "o'brien"}),
       .want = "SELECT ServiceName AS parent, " + std::string(kCallee) +
               " AS child, COUNT(*) AS callCount FROM spans WHERE Kind = '3' AND __time >= "
               "'2021-01-20T10:00:00Z' AND __time < '2021-01-20T11:00:00Z' AND " +
               kCallee + " IS NOT NULL AND (ServiceName = 'o''brien' OR " + kCallee +
               " = 'o''brien') GROUP BY ServiceName, " + kCallee +
               " ORDER BY callCount DESC LIMIT 10000"},
      {.name = "messaging counts",
       .got = MessagingStatement("spans", {.start = {kT0}, .end = {kT0 + kHour}}),
       .want = "SELECT " + std::string(kDestination) +
               " AS destination, ServiceName AS service, Kind AS kind, COUNT(*) AS spans FROM "
               "spans WHERE Kind IN ('4', '5') AND __time >= '2021-01-20T10:00:00Z' AND __time < "
               "'2021-01-20T11:00:00Z' AND " +
               kDestination + " IS NOT NULL GROUP BY " + kDestination +
               ", ServiceName, Kind ORDER BY spans DESC LIMIT 10000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// As the client sends it: setup() fills the query type and result format.
std::string sent(druid::QueryScan q) {
  q.setup();
  // A query that fails to encode yields a text no expected body equals, so the failure shows as an
  // ordinary mismatch.
  return q.encode(0).value_or("(not encoded)");
}

// A trace read with `start` looks a day before it (the longest trace), its other end left open.
TEST(JaegerStatements, ScanBodies) {
  // Both bodies must ask for the same columns in the same order, so the list is written once and
  // spliced into each.
  const std::string columns =
      R"("columns":["__time","TraceId","SpanId","ServiceName","Name","Kind","DurationNano","TagsKeys","TagsValues","References","ExternalHttpUrl","StatusCode"],)";
  // Each filter object carries this unset query member, the joining "or" filter as well as the
  // selectors inside it, which is why it is spliced in three times in the second body.
  const std::string q = R"("query":{"type":"","value":null})";
  // Only the start is given, so 20 January 10:00 moves back to 19 January 10:00 and the interval
  // runs on to the end of the time line. This id is not hexadecimal, so it has one stored form and
  // the filter is a bare selector, with its quote escaped for JSON.
  EXPECT_EQ(
      sent(TraceQuery("spans", {.traceId = "a\"b", .start = platform::TimePoint{kT0}})),
      R"({"queryType":"scan","dataSource":"spans","filter":{"type":"selector","dimension":"TraceId","value":"a\"b",)" +
          q + R"(},"intervals":["2021-01-19T10:00:00Z/146140482-04-24T15:36:27.903Z"],)" + columns +
          R"("limit":10000,"batchSize":20480,"order":"none","resultFormat":"compactedList"})");
  // With both bounds set the interval grows by a day at each end, from 19 January 10:00 to 21
  // January 11:00. Two trace ids double the row limit from 10000 to 20000.
  TraceSearchParams search{.service = "cart", .start = {kT0}, .end = {kT0 + kHour}};
  EXPECT_EQ(
      sent(TraceSpansQuery("spans", {"t1", "t2"}, search)),
      R"({"queryType":"scan","dataSource":"spans","filter":{"type":"or","fields":[{"type":"selector","dimension":"TraceId","value":"t1",)" +
          q + R"(},{"type":"selector","dimension":"TraceId","value":"t2",)" + q + "}]," + q +
          R"(},"intervals":["2021-01-19T10:00:00Z/2021-01-21T11:00:00Z"],)" + columns +
          R"("limit":20000,"batchSize":20480,"order":"none","resultFormat":"compactedList"})");
}

// A lookup by id asks for every stored form of each id named, in the order named; bounds given
// are moved out by the longest trace, an absent one is the end of the time line.
TEST(JaegerStatements, LookupsByIdScanEveryStoredForm) {
  // Sixteen zeros followed by the sixteen digits of the shorter id, so both spell the same trace.
  const std::string short32 = "0000000000000000abcdef0123456789";
  // Hexadecimal ids are lowered and listed bare, then padded to 16 and to 32 digits, with a form
  // already listed not repeated. So "f" gives three entries, the 16-digit id gives two, and
  // short32 adds nothing because its forms came with the first id. "no id" is not hexadecimal and
  // passes through as it is.
  EXPECT_EQ(StoredIdsToFind({"ABCDEF0123456789", "f", short32, "no id"}),
            (std::vector<std::string>{"abcdef0123456789", short32, "f", "000000000000000f",
                                      "0000000000000000000000000000000f", "no id"}));

  // Reads the joined selectors in order. It dereferences Filter and looks at its Fields, so it
  // suits queries whose ids expand to more than one form; a lone selector has no fields to list.
  auto filterValues = [](const druid::QueryScan& q) {
    std::vector<std::string> values;
    for (const auto& f : q.Filter->Fields) values.push_back(f->Value.asString());
    return values;
  };
  // Even a single id becomes a joined filter when it has more than one stored form.
  auto one = TraceQuery("spans", {.traceId = "ABCDEF0123456789"});
  EXPECT_EQ(filterValues(one), (std::vector<std::string>{"abcdef0123456789", short32}));

  struct Case {
    const char* name;
    TraceIdsParams params;
    std::string interval;
    int64_t limit;
  };
  const std::string line = "-146136543-09-08T08:23:32.096Z/146140482-04-24T15:36:27.903Z";
  // The limit follows the number of ids asked for, not the forms searched: short32 alone has two
  // forms but keeps 10000, and two ids give 20000. The last case asks for kMaxTraceIds ids, where
  // the limit is kMaxSearchSpans.
  const Case cases[] = {
      {.name = "no bounds: the whole time line",
       .params = {.traceIds = {short32}},
       .interval = line,
       .limit = 10000},
      {.name = "both bounds, a day out on each side",
       .params = {.traceIds = {"1", "2"}, .start = {{kT0}}, .end = {{kT0 + kHour}}},
       .interval = "2021-01-19T10:00:00Z/2021-01-21T11:00:00Z",
       .limit = 20000},
      {.name = "a start alone",
       .params = {.traceIds = std::vector<std::string>(kMaxTraceIds, "a"), .start = {{kT0}}},
       .interval = "2021-01-19T10:00:00Z/146140482-04-24T15:36:27.903Z",
       .limit = spans::kMaxSearchSpans},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = TraceIdsQuery("spans", c.params);
    EXPECT_EQ(q.Intervals, (std::vector<std::string>{c.interval}));
    EXPECT_EQ(q.Limit, c.limit);
    // The expected values come from the same helper the test checked by hand above, so this ties
    // the query's filter to that list and its order.
    EXPECT_EQ(filterValues(q), StoredIdsToFind(c.params.traceIds));
  }
}

// This is path decoding, not form decoding: a plus sign stays a plus sign. Hex digits are taken in
// either case, and a percent sign without two hex digits after it refuses the whole value instead
// of being kept as text.
TEST(JaegerParams, PathVariablesArePercentDecoded) {
  struct Case {
    const char* raw;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"my%20svc", "my svc"}, {"a+b", "a+b"},   {"%2f%2F", "//"}, {"plain", "plain"},
      {"ab%2", nullptr},      {"%zz", nullptr}, {"%", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = DecodePathVar("service", c.raw);
    if (c.want) {
      EXPECT_EQ(got.value_or("(refused)"), c.want);
    } else {
      // ASSERT leaves the test here if decoding succeeded, because the next line reads error(),
      // which only a refused result holds.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, "service path variable is not correctly percent-encoded");
    }
  }
}

// Cells are found through the batch's own column list, so their order may differ from the one
// requested. References is a string that itself holds JSON and is read a second time; when that
// text does not parse, the span is kept and just its references are lost.
TEST(JaegerSpanModel, StoredReferencesInOtherFormsGiveWhatTheyCan) {
  // Columns in another order than requested, and References texts that do not all read.
  const std::string body =
      R"([{"segmentId":"s","columns":["References","SpanId","TraceId"],"events":[
      ["not json","a","t"],
      ["[{\"refType\":\"OTHER\",\"spanId\":\"x\"},{\"spanID\":\"y\"},{\"refType\":\"FOLLOWS_FROM\"}]","b","t"],
      [null,"c","t"]]}])";
  auto traces = ReshapeTraces(body);
  ASSERT_TRUE(traces) << traces.error().message;
  // The three rows share trace id "t" and so fold into one trace, with its spans in row order. The
  // size checks are ASSERTs because the lines after them index into the lists.
  ASSERT_EQ(traces->size(), 1u);
  const auto& spans = (*traces)[0].spans;
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_TRUE(spans[0].references.empty());
  // No type is a child's reference; its trace is the span's own; one without a span id is none.
  ASSERT_EQ(spans[1].references.size(), 1u);
  // Of the three stored entries just the middle one is left: the one of type OTHER gives no
  // reference, and the FOLLOWS_FROM one names no span.
  EXPECT_EQ(spans[1].references[0].refType, "CHILD_OF");
  EXPECT_EQ(spans[1].references[0].traceID, "t");
  EXPECT_EQ(spans[1].references[0].spanID, "y");
  EXPECT_TRUE(spans[2].references.empty());
}

// A scan that returns as many rows as its limit may have stopped early, and nothing tells which
// trace lost rows, so each returned trace gets the warning. The count compared with the cap is the
// total over all batches, here 4 + 2 = 6.
TEST(JaegerSpanModel, TracesReadAtTheScanCapSayTheyMayBeTruncated) {
  // Three rows of t1, two of t2, one of t3 (not asked for when an order is given).
  const std::string body =
      R"([{"columns":["TraceId","SpanId"],"events":[["t1","a"],["t2","b"],["t1","c"],["t3","d"]]},
          {"columns":["TraceId","SpanId"],"events":[["t2","e"],["t1","f"]]}])";
  // An order both selects and sorts: t2 comes first although t1 was read first, and t3 is dropped.
  const std::vector<std::string> order = {"t2", "t1"};
  // Builds the JSON of a one-element list by hand. It holds as long as the warning text has no
  // character that the JSON writer would escape.
  auto warning = [](int64_t cap, size_t read) {
    return "[\"" + TruncationWarning(cap, read) + "\"]";
  };
  struct Case {
    const char* name;
    const std::vector<std::string>* order;
    int64_t scanLimit;
    // "null" stands for a warnings list that is absent; an empty list would be written as [].
    std::vector<std::pair<std::string, std::string>> want;  // trace id, warnings as JSON
  };
  // The six rows stay below a cap of 7 and meet a cap of 6, while 0 switches the check off. Each
  // warning carries its own trace's row count: 3 for t1, 2 for t2 and 1 for t3.
  const Case cases[] = {
      {"no cap", nullptr, 0, {{"t1", "null"}, {"t2", "null"}, {"t3", "null"}}},
      {"below the cap", nullptr, 7, {{"t1", "null"}, {"t2", "null"}, {"t3", "null"}}},
      {"at the cap",
       nullptr,
       6,
       {{"t1", warning(6, 3)}, {"t2", warning(6, 2)}, {"t3", warning(6, 1)}}},
      // The rows of a trace left out still filled the scan.
      {"at the cap, in order", &order, 6, {{"t2", warning(6, 2)}, {"t1", warning(6, 3)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto traces = ReshapeTraces(body, c.order, c.scanLimit);
    ASSERT_TRUE(traces) << traces.error().message;
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& t : *traces) got.emplace_back(t.traceID, platform::json::Encode(t.warnings));
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
