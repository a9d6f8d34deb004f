// The analytics client against a real local sink (tests/e2e/fake_sinks.py run as a child process):
// what reaches the wire, batching, the full queue, retries, and that the key stays out of logs.

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "analytics/client.h"
#include "analytics/retry.h"
#include "analytics/wire.h"
#include "platform/json/json.h"
#include "platform/log/logger.h"

extern char** environ;

namespace analytics {

namespace log = platform::log;
namespace {

using namespace std::chrono_literals;
using json::Value;

constexpr const char* kKey = "phc_SecretProjectKey_9f2c";
const std::regex kUtcMillis(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

size_t AppendTo(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The shared fake sink as a child process, scripted through its control paths.
class SinkProcess {
 public:
  SinkProcess() {
    const auto script =
        std::filesystem::path(__FILE__).parent_path().parent_path() / "e2e" / "fake_sinks.py";
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    std::string path = script.string();
    char* argv[] = {const_cast<char*>("python3"), path.data(), nullptr};
    if (posix_spawnp(&pid_, "python3", &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    FILE* f = fdopen(out[0], "r");
    int port = 0;
    if (f && fscanf(f, "PORT %d", &port) == 1) url_ = "http://127.0.0.1:" + std::to_string(port);
    if (f) fclose(f);
  }
  ~SinkProcess() {
    if (stdin_ >= 0) close(stdin_);  // the sink stops when its input closes
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

  const std::string& url() const { return url_; }

  void Script(const std::string& spec) { Call("/_sink/script", &spec); }
  void Clear() { Call("/_sink/clear", &kEmptyBody); }

  // Every request recorded so far (control paths excluded).
  json::Array Records() {
    auto parsed = json::Parse(Call("/_sink/requests", nullptr));
    return parsed && parsed->kind() == Value::Kind::Array ? parsed->asArray() : json::Array{};
  }

  // Polls until `done` holds for the records or `limit` passes; returns the last records.
  json::Array WaitFor(const std::function<bool(const json::Array&)>& done,
                      std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    json::Array records = Records();
    while (!done(records) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      records = Records();
    }
    return records;
  }

 private:
  std::string Call(const std::string& path, const std::string* postBody) {
    std::string reply;
    CURL* h = curl_easy_init();
    const std::string u = url_ + path;
    curl_easy_setopt(h, CURLOPT_URL, u.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, AppendTo);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
    if (postBody) curl_easy_setopt(h, CURLOPT_POSTFIELDS, postBody->c_str());
    curl_easy_perform(h);
    curl_easy_cleanup(h);
    return reply;
  }

  static inline const std::string kEmptyBody;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string url_;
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

size_t CountKind(const json::Array& records, const std::string& kind) {
  size_t n = 0;
  for (const auto& r : records) n += Text(r.find("kind")) == kind;
  return n;
}

// Every message of every recorded batch, in arrival order.
std::vector<Value> Messages(const json::Array& records) {
  std::vector<Value> out;
  for (const auto& r : records) {
    const Value* body = r.find("body");
    const Value* batch = body ? body->find("batch") : nullptr;
    if (!batch || batch->kind() != Value::Kind::Array) continue;
    for (const auto& m : batch->asArray()) out.push_back(m);
  }
  return out;
}

Config SinkConfig(const SinkProcess& sink, std::chrono::milliseconds interval) {
  Config c;
  c.ApiKey = kKey;
  c.Endpoint = sink.url();
  c.Interval = interval;
  return c;
}

TEST(AnalyticsClient, ValidatesAndSendsNothingWithoutKey) {
  SinkProcess sink;
  ASSERT_FALSE(sink.url().empty()) << "fake sink did not start";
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
  SinkProcess sink;
  ASSERT_FALSE(sink.url().empty()) << "fake sink did not start";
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

    ASSERT_EQ(CountKind(records, "batch"), records.size()) << "a request went elsewhere";
    for (const auto& r : records) {
      const Value* body = r.find("body");
      ASSERT_NE(body, nullptr);
      EXPECT_EQ(Keys(*body), (std::set<std::string>{"api_key", "batch", "sent_at"}));
      EXPECT_EQ(Text(body->find("api_key")), kKey);
      EXPECT_TRUE(std::regex_match(Text(body->find("sent_at")), kUtcMillis));
      EXPECT_EQ(Text(r.find("headers")->find("content-type")), "application/json");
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
    SinkProcess sink;
    ASSERT_FALSE(sink.url().empty()) << "fake sink did not start";
    Config config = SinkConfig(sink, 500ms);
    config.QueueCapacity = c.queueCapacity;
    Client client(config);
    for (size_t i = 0; i < c.burst; ++i) (void)client.Enqueue(Capture{"d", "/e", {}});
    auto records = sink.WaitFor(
        [&](const auto& r) { return Messages(r).size() + client.Dropped() >= c.burst; });
    std::vector<size_t> sizes;
    for (const auto& r : records) sizes.push_back(r.find("body")->find("batch")->asArray().size());
    for (size_t s : sizes) EXPECT_LE(s, 250u);
    EXPECT_EQ(Messages(records).size() + client.Dropped(), c.burst);
    if (!c.wantSizes.empty()) {
      EXPECT_EQ(sizes, c.wantSizes);
    }
  }
}

TEST(AnalyticsClient, FullQueueDropsWithoutBlockingWhileSinkHangs) {
  SinkProcess sink;
  ASSERT_FALSE(sink.url().empty()) << "fake sink did not start";
  sink.Script(R"({"default": "hang"})");
  LogCapture logs;
  const auto interval = 1s;
  std::chrono::steady_clock::duration burstTime{}, stopTime{};
  uint64_t droppedAfterBurst = 0;
  {
    auto client = std::make_unique<Client>(SinkConfig(sink, interval));
    ASSERT_TRUE(client->Enqueue(Capture{"d", "/first", {}}));
    // The first tick sends it and the delivery thread is now stuck on the hung sink.
    auto records = sink.WaitFor([](const auto& r) { return CountKind(r, "batch") == 1; });
    ASSERT_EQ(CountKind(records, "batch"), 1u);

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
    const char* script;
    size_t wantRequests;
    std::chrono::milliseconds minFirstGap;
    const char* wantLog;  // a line expected in the client's log, or nullptr
  };
  const Case cases[] = {
      {.name = "503 then ok",
       .script = R"({"actions": [{"status": 503}], "default": "ok"})",
       .wantRequests = 2,
       .minFirstGap = 100ms,
       .wantLog = nullptr},
      {.name = "reset then ok",
       .script = R"({"actions": ["reset"], "default": "ok"})",
       .wantRequests = 2,
       .minFirstGap = 100ms,
       .wantLog = nullptr},
      {.name = "timeout then ok",
       .script = R"({"actions": ["hang"], "default": "ok"})",
       .wantRequests = 2,
       .minFirstGap = 350ms,
       .wantLog = nullptr},
      {.name = "429 with Retry-After",
       .script = R"({"actions": [{"status": 429, "retry_after": 1}], "default": "ok"})",
       .wantRequests = 2,
       .minFirstGap = 1000ms,
       .wantLog = nullptr},
      {.name = "400 is final",
       .script = R"({"default": {"status": 400}})",
       .wantRequests = 1,
       .minFirstGap = 0ms,
       .wantLog = "analytics batch rejected"},
      {.name = "500 until attempts run out",
       .script = R"({"default": "refuse"})",
       .wantRequests = 4,
       .minFirstGap = 100ms,
       .wantLog = "analytics batch dropped after retries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SinkProcess sink;
    ASSERT_FALSE(sink.url().empty()) << "fake sink did not start";
    sink.Script(c.script);
    LogCapture logs;
    json::Array records;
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
      gaps.push_back(records[i].find("time")->asNumber().value -
                     records[i - 1].find("time")->asNumber().value);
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
