// Decoding a large scan reply and writing it back out, as trace lookup and span search do for
// every request, beside a plain parse of the same bytes into the JSON layer's tree of values, and
// beside the reader alone going over them (the floor any decode pays).
//
// The reply is generated: 10,000 rows of the nine span-search columns in Druid's compactedList
// form, tag keys and values as multi-value cells (arrays, sometimes a single text or null).
// Counters: MB/s of reply bytes, and for decode+write the peak of live heap bytes of one
// request (the reply body included) relative to the reply size.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "godruid/queries.h"
#include "platform/json/json.h"

namespace {

// ---- live-heap accounting ---------------------------------------------------------------------

std::atomic<int64_t> liveBytes{0};
std::atomic<int64_t> peakBytes{0};

void noteAlloc(void* p) {
  int64_t now = liveBytes.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  int64_t peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  noteAlloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  liveBytes.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

// ---- a realistic reply ----------------------------------------------------------------------

std::string hex(std::mt19937_64& rng, int digits) {
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < digits; ++i) s += kDigits[rng() % 16];
  return s;
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

std::string GenerateScanReply(int rows, int rowsPerBatch) {
  std::mt19937_64 rng(42);
  const std::vector<std::string> services = {"frontend", "checkout-service", "payment",
                                             "inventory-db", "auth"};
  const std::vector<std::string> operations = {
      "HTTP GET /api/v1/orders/{id}", "HTTP POST /api/v1/checkout", "SELECT inventory",
      "grpc.payment.Charge",          "redis GET session",          "HTTP GET /healthz"};
  const std::vector<std::string> keys = {"http.method",  "http.url",     "http.status_code",
                                         "component",    "peer.service", "span.kind",
                                         "db.statement", "net.peer.ip",  "error",
                                         "host.name",    "process.pid",  "otel.library.name"};
  const std::string columns =
      R"(["__time","SpanId","TraceId","ServiceName","Name","Kind","DurationNano","TagsKeys","TagsValues"])";
  std::string out = "[";
  int64_t time = 1611136800000;
  for (int row = 0; row < rows; ++row) {
    if (row % rowsPerBatch == 0) {
      if (row) out += "]},";
      out +=
          R"({"segmentId":"spans_2021-01-20T00:00:00.000Z_2021-01-21T00:00:00.000Z_2021-01-21T01:02:03.456Z_)" +
          std::to_string(row / rowsPerBatch) + R"(","columns":)" + columns + R"(,"events":[)";
    } else {
      out += ",";
    }
    time += rng() % 50;
    out += "[" + std::to_string(time) + "," + quoted(hex(rng, 16)) + "," + quoted(hex(rng, 32)) +
           "," + quoted(services[rng() % services.size()]) + "," +
           quoted(operations[rng() % operations.size()]) + "," + quoted(rng() % 2 ? "2" : "3") +
           "," + std::to_string(1000 + rng() % 900'000'000) + ",";
    const int tagCount = static_cast<int>(rng() % 12);  // 0: null, 1: a bare text
    std::string tagKeys, tagValues;
    if (tagCount == 0) {
      tagKeys = tagValues = "null";
    } else if (tagCount == 1) {
      tagKeys = quoted("component");
      tagValues = quoted("net/http");
    } else {
      tagKeys = tagValues = "[";
      for (int t = 0; t < tagCount; ++t) {
        if (t) tagKeys += ",", tagValues += ",";
        tagKeys += quoted(keys[t]);
        tagValues += quoted(t == 1 ? "https://shop.example/api/v1/orders/" + hex(rng, 8)
                                   : "value-" + hex(rng, 6));
      }
      tagKeys += "]";
      tagValues += "]";
    }
    out += tagKeys + "," + tagValues + "]";
  }
  out += "]}]";
  return out;
}

// SCAN_REPLY_FILE names a reply to use instead, such as the one the load runs' broker
// stand-in serves (bench/make_replies.py), so both measure the same bytes.
std::string LoadReply() {
  const char* file = std::getenv("SCAN_REPLY_FILE");
  if (file == nullptr || *file == '\0') return GenerateScanReply(10'000, 4096);
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::string& Reply() {
  static const std::string reply = LoadReply();
  return reply;
}

void BM_PlainParse(benchmark::State& state) {
  const std::string& body = Reply();
  int64_t peakOverReply = 0;
  for (auto _ : state) {
    state.PauseTiming();
    peakBytes.store(liveBytes.load());
    const int64_t before = liveBytes.load();
    state.ResumeTiming();

    auto parsed = platform::json::Parse(body);
    if (!parsed) state.SkipWithError(parsed.error().message.c_str());
    benchmark::DoNotOptimize(parsed);

    state.PauseTiming();
    peakOverReply = peakBytes.load() - before + static_cast<int64_t>(body.size());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["reply_MB"] = static_cast<double>(body.size()) / 1e6;
  // The reply body plus its parsed tree.
  state.counters["peak_MB"] = static_cast<double>(peakOverReply) / 1e6;
  state.counters["peak_x_reply"] = static_cast<double>(peakOverReply) / body.size();
}

// The reader alone over the same bytes: every value read and checked, nothing built. This is the
// least any decode of the text pays.
void BM_ReadOnly(benchmark::State& state) {
  const std::string& body = Reply();
  for (auto _ : state) {
    auto checked = platform::json::CheckJson(body);
    if (!checked) state.SkipWithError(checked.error().message.c_str());
    benchmark::DoNotOptimize(checked);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

// One request's share of the work: the reply body arrives, decodes into the scan records, is
// released, and the records are written as the API reply.
void BM_DecodeAndWrite(benchmark::State& state) {
  const std::string& reply = Reply();
  int64_t peakOverReply = 0;
  size_t written = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto body = std::make_unique<std::string>(reply);  // the client's reply body
    peakBytes.store(liveBytes.load());
    const int64_t before =
        liveBytes.load() - static_cast<int64_t>(malloc_usable_size(body->data()));
    state.ResumeTiming();

    godruid::QueryScan query;
    auto ok = query.onResponse(*body);
    if (!ok) state.SkipWithError(ok.error().message.c_str());
    body.reset();
    std::string out = platform::json::Encode(query.QueryResult);
    written = out.size();
    benchmark::DoNotOptimize(out);

    state.PauseTiming();
    peakOverReply = peakBytes.load() - before;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
  state.counters["reply_MB"] = static_cast<double>(reply.size()) / 1e6;
  state.counters["written_MB"] = static_cast<double>(written) / 1e6;
  state.counters["peak_MB"] = static_cast<double>(peakOverReply) / 1e6;
  state.counters["peak_x_reply"] = static_cast<double>(peakOverReply) / reply.size();
}

BENCHMARK(BM_PlainParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAndWrite)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
