// The analytics client against a local ingestion endpoint (the loopback server, scripted per
// test): what reaches the wire, batching, the full queue, retries, and that the key stays out of
// logs.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "analytics/client.h"
#include "analytics/retry.h"
#include "analytics/wire.h"
#include "loopback_server.h"
#include "platform/json/json.h"
#include "platform/log/logger.h"

namespace analytics {

namespace log = platform::log;
namespace {

using namespace std::chrono_literals;
using json::Value;
using testsupport::CannedReply;
using testsupport::SeenRequest;

constexpr const char* kKey = "phc_SecretProjectKey_9f2c";
const std::regex kUtcMillis(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// How the sink answers one batch request.
struct Step {
  enum class Kind { Ok, Status, Reset, Hang } kind = Kind::Ok;
  int status = 200;
  std::optional<int> retryAfterSeconds{};
};
constexpr Step kOk{};
constexpr Step kReset{.kind = Step::Kind::Reset};
constexpr Step kHang{.kind = Step::Kind::Hang};  // no answer until the sink goes
constexpr Step Status(int status, std::optional<int> retryAfterSeconds = {}) {
  return {.kind = Step::Kind::Status, .status = status, .retryAfterSeconds = retryAfterSeconds};
}

// The ingestion endpoint: records every request and answers the batches with the script's steps
// in turn, then with `otherwise`.
class Sink {
 public:
  explicit Sink(std::vector<Step> script = {}, Step otherwise = kOk)
      : script_(std::move(script)), otherwise_(otherwise) {}

  const std::string url() const { return server_.url(); }

  // Every request since the last Clear.
  std::vector<SeenRequest> Records() const {
    auto all = server_.requests();
    all.erase(all.begin(), all.begin() + static_cast<ptrdiff_t>(cleared_));
    return all;
  }
  void Clear() { cleared_ = server_.requests().size(); }

  // Polls until `done` holds for the records or `limit` passes; returns the last records.
  std::vector<SeenRequest> WaitFor(const std::function<bool(const std::vector<SeenRequest>&)>& done,
                                   std::chrono::milliseconds limit = 10s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto records = Records();
    while (!done(records) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      records = Records();
    }
    return records;
  }

 private:
  CannedReply Answer(const SeenRequest& request) {
    if (request.method != "POST" || request.target != "/batch/") {
      return {.statusLine = "HTTP/1.1 404 Not Found", .body = R"({"error":"not found"})"};
    }
    const size_t turn = answered_++;
    const Step step = turn < script_.size() ? script_[turn] : otherwise_;
    switch (step.kind) {
      case Step::Kind::Ok:
        return {.body = R"({"status":1})"};
      case Step::Kind::Reset:
        return {.action = CannedReply::Action::Drop};
      case Step::Kind::Hang:
        return {.delay = 1h, .action = CannedReply::Action::Drop};
      case Step::Kind::Status:
        break;
    }
    CannedReply reply{.statusLine = "HTTP/1.1 " + std::to_string(step.status) + " Scripted",
                      .body = R"({"type":"error","code":")" + std::to_string(step.status) + "\"}"};
    if (step.retryAfterSeconds) {
      reply.headers.emplace_back("Retry-After", std::to_string(*step.retryAfterSeconds));
    }
    return reply;
  }

  const std::vector<Step> script_;
  const Step otherwise_;
  std::atomic<size_t> answered_{0};
  size_t cleared_ = 0;
  // Last: its thread calls Answer, so it goes first.
  testsupport::LoopbackServer server_{[this](const SeenRequest& r) { return Answer(r); }};
};

// Captures log output for one test; read it only once the client is destroyed.
struct LogCapture {
  std::string text;
  LogCapture() { log::SetSinkForTest(&text); }
  ~LogCapture() { log::SetSinkForTest(nullptr); }
  size_t Count(const std::string& needle) const {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      ++n;
    }
    return n;
  }
};

std::string Text(const Value* v) {
  return v && v->kind() == Value::Kind::String ? v->asString() : std::string("<missing>");
}

std::set<std::string> Keys(const Value& object) {
  std::set<std::string> keys;
  if (object.kind() == Value::Kind::Object) {
    for (const auto& [k, _] : object.asObject()) keys.insert(k);
  }
  return keys;
}

size_t CountBatches(const std::vector<SeenRequest>& records) {
  size_t n = 0;
  for (const auto& r : records) n += r.method == "POST" && r.target == "/batch/";
  return n;
}

// A request's body as JSON, or null when it is none.
Value Body(const SeenRequest& request) {
  auto parsed = json::Parse(request.body);
  return parsed ? std::move(*parsed) : Value();
}

// The messages of one batch request.
json::Array Batch(const SeenRequest& request) {
  const Value body = Body(request);
  const Value* batch = body.find("batch");
  return batch && batch->kind() == Value::Kind::Array ? batch->asArray() : json::Array{};
}

// Every message of every recorded batch, in arrival order.
std::vector<Value> Messages(const std::vector<SeenRequest>& records) {
  std::vector<Value> out;
  for (const auto& r : records) {
    for (auto& m : Batch(r)) out.push_back(std::move(m));
  }
  return out;
}

Config SinkConfig(const Sink& sink, std::chrono::milliseconds interval) {
  Config c;
  c.ApiKey = kKey;
  c.Endpoint = sink.url();
  c.Interval = interval;
  return c;
}

TEST(AnalyticsClient, ValidatesAndSendsNothingWithoutKey) {
  Sink sink;
  using Message = std::variant<Capture, Identify>;
  struct Case {
    const char* name;
    Message message;
    bool valid;
  };
  const Case cases[] = {
      {.name = "capture", .message = Capture{"id-1", "/api/v1/services", {}}, .valid = true},
      {.name = "capture without id",
       .message = Capture{"", "/api/v1/services", {}},
       .valid = false},
      {.name = "capture without event", .message = Capture{"id-1", "", {}}, .valid = false},
      {.name = "identify", .message = Identify{"id-1", {{"email", "a@b.c"}}}, .valid = true},
      {.name = "identify without id",
       .message = Identify{"", {{"email", "a@b.c"}}},
       .valid = false},
  };
  for (const std::string key : {kKey, ""}) {
    SCOPED_TRACE(key.empty() ? "without key" : "with key");
    sink.Clear();
    LogCapture logs;
    {
      Config config = SinkConfig(sink, 50ms);
      config.ApiKey = key;
      Client client(config);
      for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = std::visit([&](auto m) { return client.Enqueue(std::move(m)); }, c.message);
        EXPECT_EQ(result.has_value(), c.valid);
      }
      auto records = sink.WaitFor([](const auto& r) { return Messages(r).size() >= 2; }, 1s);
      std::vector<std::string> events;
      for (const auto& m : Messages(records)) events.push_back(Text(m.find("event")));
      if (key.empty()) {
        EXPECT_TRUE(records.empty());
      } else {
        EXPECT_EQ(events, (std::vector<std::string>{"/api/v1/services", "$identify"}));
      }
    }
    EXPECT_EQ(logs.Count("analytics is off"), key.empty() ? 1u : 0u) << logs.text;
  }
}

TEST(AnalyticsClient, BatchCarriesPostHogKeys) {
  Sink sink;
  const std::string awkward = "q\"uote back\\slash\nnew line \xc3\xa9 bad \xff end";
  {
    Config config = SinkConfig(sink, 100ms);
    config.Endpoint += "/";  // a trailing slash must not double up before "batch/"
    Client client(config);
    ASSERT_TRUE(client.Enqueue(Capture{"dist-1", "/api/v1/services", {}}));
    ASSERT_TRUE(
        client.Enqueue(Capture{"dist-1", "Different Number of Services", {{"number", 3.0}}}));
    ASSERT_TRUE(client.Enqueue(Identify{"dist-1", {{"email", "a+b@x.org"}}}));
    ASSERT_TRUE(client.Enqueue(Capture{"dist-1", awkward, {}}));
    auto records = sink.WaitFor([](const auto& r) { return Messages(r).size() >= 4; });

    ASSERT_EQ(CountBatches(records), records.size()) << "a request went elsewhere";
    for (const auto& r : records) {
      const Value body = Body(r);
      EXPECT_EQ(Keys(body), (std::set<std::string>{"api_key", "batch", "sent_at"}));
      EXPECT_EQ(Text(body.find("api_key")), kKey);
      EXPECT_TRUE(std::regex_match(Text(body.find("sent_at")), kUtcMillis));
      EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
    const auto messages = Messages(records);
    ASSERT_EQ(messages.size(), 4u);
    std::set<std::string> uuids;
    for (const auto& m : messages) {
      SCOPED_TRACE(Text(m.find("event")));
      EXPECT_EQ(Keys(m), (std::set<std::string>{"type", "event", "distinct_id", "properties",
                                                "timestamp", "uuid"}));
      EXPECT_EQ(Text(m.find("distinct_id")), "dist-1");
      EXPECT_TRUE(std::regex_match(Text(m.find("timestamp")), kUtcMillis));
      EXPECT_TRUE(std::regex_match(Text(m.find("uuid")), kUuidV4));
      uuids.insert(Text(m.find("uuid")));
      const Value& props = *m.find("properties");
      EXPECT_EQ(Text(props.find("$lib")), kLibName);
      EXPECT_EQ(Text(props.find("$lib_version")), kLibVersion);
      EXPECT_EQ(*props.find("$geoip_disable"), Value(true));
    }
    EXPECT_EQ(uuids.size(), 4u);

    EXPECT_EQ(Text(messages[0].find("type")), "capture");
    EXPECT_EQ(Text(messages[0].find("event")), "/api/v1/services");
    const Value* number = messages[1].find("properties")->find("number");
    ASSERT_NE(number, nullptr);
    ASSERT_EQ(number->kind(), Value::Kind::Number);
    EXPECT_EQ(number->asNumber().value, 3);
    EXPECT_EQ(Text(messages[2].find("type")), "identify");
    EXPECT_EQ(Text(messages[2].find("event")), "$identify");
    const Value* set = messages[2].find("properties")->find("$set");
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(Keys(*set), std::set<std::string>{"email"});
    EXPECT_EQ(Text(set->find("email")), "a+b@x.org");
    // Invalid UTF-8 reaches the wire as U+FFFD; the rest survives exactly.
    EXPECT_EQ(Text(messages[3].find("event")),
              "q\"uote back\\slash\nnew line \xc3\xa9 bad \xef\xbf\xbd end");
  }
}

TEST(AnalyticsClient, BatchesHoldAtMostBatchSize) {
  struct Case {
    const char* name;
    size_t queueCapacity;
    size_t burst;
    std::vector<size_t> wantSizes;  // empty: only the bound and the count are checked
  };
  const Case cases[] = {
      // A queue roomy enough that nothing drops: the batch size alone cuts the burst.
      {.name = "no drops", .queueCapacity = 1000, .burst = 600, .wantSizes = {250, 250, 100}},
      // The service's defaults: what is neither sent nor dropped has gone missing.
      {.name = "defaults", .queueCapacity = 100, .burst = 251, .wantSizes = {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sink sink;
    Config config = SinkConfig(sink, 500ms);
    config.QueueCapacity = c.queueCapacity;
    Client client(config);
    for (size_t i = 0; i < c.burst; ++i) (void)client.Enqueue(Capture{"d", "/e", {}});
    auto records = sink.WaitFor(
        [&](const auto& r) { return Messages(r).size() + client.Dropped() >= c.burst; });
    std::vector<size_t> sizes;
    for (const auto& r : records) sizes.push_back(Batch(r).size());
    for (size_t s : sizes) EXPECT_LE(s, 250u);
    EXPECT_EQ(Messages(records).size() + client.Dropped(), c.burst);
    if (!c.wantSizes.empty()) {
      EXPECT_EQ(sizes, c.wantSizes);
    }
  }
}

TEST(AnalyticsClient, FullQueueDropsWithoutBlockingWhileSinkHangs) {
  Sink sink({}, kHang);
  LogCapture logs;
  const auto interval = 1s;
  std::chrono::steady_clock::duration burstTime{}, stopTime{};
  uint64_t droppedAfterBurst = 0;
  {
    auto client = std::make_unique<Client>(SinkConfig(sink, interval));
    ASSERT_TRUE(client->Enqueue(Capture{"d", "/first", {}}));
    // The first tick sends it and the delivery thread is now stuck on the hung sink.
    auto records = sink.WaitFor([](const auto& r) { return CountBatches(r) == 1; });
    ASSERT_EQ(CountBatches(records), 1u);

    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) (void)client->Enqueue(Capture{"d", "/burst", {}});
    burstTime = std::chrono::steady_clock::now() - start;
    droppedAfterBurst = client->Dropped();

    std::this_thread::sleep_for(interval + 100ms);
    EXPECT_FALSE(client->Enqueue(Capture{"d", "/after", {}}));  // still full: dropped, reported

    const auto stopStart = std::chrono::steady_clock::now();
    client.reset();
    stopTime = std::chrono::steady_clock::now() - stopStart;
  }
  EXPECT_EQ(droppedAfterBurst, 900u);  // the queue holds 100
  EXPECT_LT(burstTime, 100ms);         // typically well under a millisecond
  EXPECT_LT(stopTime, 500ms);          // the hung attempt is abandoned, not waited out
  // Once for the burst, once more for the drop an interval later.
  EXPECT_EQ(logs.Count("analytics queue full"), 2u) << logs.text;
}

TEST(AnalyticsClient, RetriesOnlyWhatMayRecover) {
  struct Case {
    const char* name;
    std::vector<Step> script;
    Step otherwise;
    size_t wantRequests;
    std::chrono::milliseconds minFirstGap;
    const char* wantLog;  // a line expected in the client's log, or nullptr
  };
  const Case cases[] = {
      {.name = "503 then ok",
       .script = {Status(503)},
       .otherwise = kOk,
       .wantRequests = 2,
       .minFirstGap = 100ms,
       .wantLog = nullptr},
      {.name = "reset then ok",
       .script = {kReset},
       .otherwise = kOk,
       .wantRequests = 2,
       .minFirstGap = 100ms,
       .wantLog = nullptr},
      {.name = "timeout then ok",
       .script = {kHang},
       .otherwise = kOk,
       .wantRequests = 2,
       .minFirstGap = 350ms,
       .wantLog = nullptr},
      {.name = "429 with Retry-After",
       .script = {Status(429, 1)},
       .otherwise = kOk,
       .wantRequests = 2,
       .minFirstGap = 1000ms,
       .wantLog = nullptr},
      {.name = "400 is final",
       .script = {},
       .otherwise = Status(400),
       .wantRequests = 1,
       .minFirstGap = 0ms,
       .wantLog = "analytics batch rejected"},
      {.name = "500 until attempts run out",
       .script = {},
       .otherwise = Status(500),
       .wantRequests = 4,
       .minFirstGap = 100ms,
       .wantLog = "analytics batch dropped after retries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sink sink(c.script, c.otherwise);
    LogCapture logs;
    std::vector<SeenRequest> records;
    {
      Config config = SinkConfig(sink, 50ms);
      config.RequestTimeout = 300ms;
      Client client(config);
      ASSERT_TRUE(client.Enqueue(Capture{"d", "/retry", {}}));
      records = sink.WaitFor([&](const auto& r) { return r.size() >= c.wantRequests; });
      std::this_thread::sleep_for(1s);  // room for a request that should not come
      records = sink.Records();
    }
    ASSERT_EQ(records.size(), c.wantRequests);
    // Every attempt resends the same message, so the ingestion side can tell a repeat.
    std::set<std::string> uuids;
    for (const auto& m : Messages(records)) uuids.insert(Text(m.find("uuid")));
    EXPECT_EQ(uuids.size(), 1u);
    std::vector<double> gaps;
    for (size_t i = 1; i < records.size(); ++i) {
      gaps.push_back(std::chrono::duration<double>(records[i].at - records[i - 1].at).count());
    }
    if (!gaps.empty()) {
      EXPECT_GE(gaps[0], c.minFirstGap.count() / 1000.0);
      for (size_t i = 1; i < gaps.size(); ++i) EXPECT_GT(gaps[i], gaps[i - 1]) << "backoff grows";
    }
    if (c.wantLog) {
      EXPECT_EQ(logs.Count(c.wantLog), 1u) << logs.text;
    }
    EXPECT_EQ(logs.Count(kKey), 0u) << "the project key reached the log";
  }
}

TEST(AnalyticsClient, LastDeliverySendsTheQueueNowAndEndsByItsDeadline) {
  struct Case {
    const char* name;
    Step sink;
    std::chrono::milliseconds limit;
    bool delivered;  // the sink took the batch: the call returns then, not at the deadline
  };
  const Case cases[] = {
      {.name = "answering sink", .sink = kOk, .limit = 20s, .delivered = true},
      {.name = "hung sink", .sink = kHang, .limit = 500ms, .delivered = false},
      {.name = "failing sink, retried", .sink = Status(503), .limit = 500ms, .delivered = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sink sink({}, c.sink);
    LogCapture logs;
    std::chrono::steady_clock::duration took{};
    {
      // Neither the interval nor an attempt's own time limit would end anything in this test.
      Config config = SinkConfig(sink, 1h);
      config.RequestTimeout = 1h;
      Client client(config);
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.Enqueue(Capture{"d", "/last", {}}));
      const auto start = std::chrono::steady_clock::now();
      client.FlushAndStop(start + c.limit);
      took = std::chrono::steady_clock::now() - start;
      EXPECT_FALSE(client.Enqueue(Capture{"d", "/after", {}})) << "the client has stopped";
    }
    const auto records = sink.Records();
    ASSERT_GE(CountBatches(records), 1u) << "the queue waited for the interval";
    EXPECT_EQ(Batch(records.front()).size(), 3u);
    if (c.delivered) {
      EXPECT_EQ(CountBatches(records), 1u);
      EXPECT_LT(took, c.limit);
      EXPECT_EQ(logs.Count("unsent"), 0u) << logs.text;
    } else {
      EXPECT_GE(took, c.limit);
      EXPECT_LT(took, c.limit + 5s) << "the deadline did not cut the delivery short";
      EXPECT_GE(logs.Count("analytics client stopped with messages unsent"), 1u) << logs.text;
    }
  }
}

TEST(AnalyticsRetry, JudgeAndWait) {
  struct JudgeCase {
    bool replied;
    int status;
    Verdict want;
  };
  const JudgeCase judged[] = {
      {.replied = true, .status = 200, .want = Verdict::Delivered},
      {.replied = true, .status = 204, .want = Verdict::Delivered},
      {.replied = false, .status = 0, .want = Verdict::Retry},
      {.replied = true, .status = 408, .want = Verdict::Retry},
      {.replied = true, .status = 429, .want = Verdict::Retry},
      {.replied = true, .status = 500, .want = Verdict::Retry},
      {.replied = true, .status = 503, .want = Verdict::Retry},
      {.replied = true, .status = 301, .want = Verdict::GiveUp},
      {.replied = true, .status = 400, .want = Verdict::GiveUp},
      {.replied = true, .status = 401, .want = Verdict::GiveUp},
      {.replied = true, .status = 413, .want = Verdict::GiveUp},
  };
  for (const auto& c : judged) {
    SCOPED_TRACE(testing::Message() << "replied " << c.replied << " status " << c.status);
    EXPECT_EQ(Judge(c.replied, c.status), c.want);
  }

  using std::chrono::milliseconds;
  struct WaitCase {
    int failures;
    std::optional<milliseconds> retryAfter;
    milliseconds want;
  };
  const WaitCase waits[] = {
      {.failures = 1, .retryAfter = {}, .want = 100ms},
      {.failures = 2, .retryAfter = {}, .want = 200ms},
      {.failures = 3, .retryAfter = {}, .want = 400ms},
      {.failures = 40, .retryAfter = {}, .want = 10s},                  // capped
      {.failures = 1, .retryAfter = 2s, .want = 2s},                    // the server's minimum
      {.failures = 3, .retryAfter = 0ms, .want = 400ms},                // never below our own
      {.failures = 1, .retryAfter = milliseconds(3600s), .want = 30s},  // clamped
  };
  for (const auto& c : waits) {
    SCOPED_TRACE(testing::Message() << "failures " << c.failures);
    EXPECT_EQ(RetryWait(c.failures, c.retryAfter), c.want);
  }
}

TEST(AnalyticsWire, UtcMillisText) {
  using namespace std::chrono;
  struct Case {
    int64_t millis;
    const char* want;
  };
  const Case cases[] = {
      {.millis = 0, .want = "1970-01-01T00:00:00.000Z"},
      {.millis = 1709999107042, .want = "2024-03-09T15:45:07.042Z"},
      {.millis = 951782400999, .want = "2000-02-29T00:00:00.999Z"},
      {.millis = -1, .want = "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(UtcMillisText(system_clock::time_point(milliseconds(c.millis))), c.want);
  }
}

TEST(DistinctId, IsCanonicalVersion4AndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) {
    const std::string id = NewDistinctId();
    ASSERT_TRUE(std::regex_match(id, kUuidV4)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 10000u);
}

}  // namespace
}  // namespace analytics
