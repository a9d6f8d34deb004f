// Decoding a large scan reply and writing it back out, as trace lookup and span search do for
// every request, in one run with:
//
//   - simdjson's own parse of the same bytes, the floor: DOM (a tree of the whole document) and
//     On-Demand walking every value; and its first stage alone, the index the decoder walks;
//   - the same job done by the JSON layer as it stood before replies were read through simdjson
//     (tests/support/json_oracle), the "before" of the same run;
//   - the hand-written reader alone over the bytes and a parse into the tree of values, which
//     the rest of the service still reads its JSON with.
//
// The reply is generated: 10,000 rows of the nine span-search columns in Druid's compactedList
// form, tag keys and values as multi-value cells (arrays, sometimes a single text or null).
// Counters: MB/s of reply bytes; for decode+write, of one request (the reply body included)
// relative to the reply size, the peak of live heap bytes (every byte allocated counts, also
// the part of simdjson's index reservation that is never touched) and the peak resident memory
// added by one request in a fresh process (what the service's figure measures).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <simdjson.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "druid/queries.h"
#include "json_oracle/oracle.h"
#include "platform/heap_trim.h"
#include "platform/json/json.h"

namespace {

// ---- live-heap accounting ---------------------------------------------------------------------

// Every block of malloc's family is counted (operator new takes its blocks from malloc; the rows
// of a scan reply are malloc's own blocks, grown with realloc), but only while `counting`: the
// accounting costs every allocation two atomic updates, which the service does not pay, so the
// timed runs go without it and the peak comes from a run of its own.
bool counting = false;
std::atomic<int64_t> liveBytes{0};
std::atomic<int64_t> peakBytes{0};

void noteAlloc(void* p) {
  if (!counting || p == nullptr) return;
  const auto size = static_cast<int64_t>(malloc_usable_size(p));
  const int64_t now = liveBytes.fetch_add(size) + size;
  int64_t peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
}

void noteFree(void* p) {
  if (counting && p != nullptr) liveBytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
}

}  // namespace

// glibc's own entry points, which these replace for the whole process.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  noteAlloc(p);
  return p;
}
void* calloc(size_t n, size_t size) {
  void* p = __libc_calloc(n, size);
  noteAlloc(p);
  return p;
}
void* realloc(void* old, size_t n) {
  noteFree(old);
  void* p = __libc_realloc(old, n);
  noteAlloc(p != nullptr || n == 0 ? p : old);  // a failed realloc keeps the old block
  return p;
}
void* aligned_alloc(size_t alignment, size_t n) {
  void* p = __libc_memalign(alignment, n);
  noteAlloc(p);
  return p;
}
void* memalign(size_t alignment, size_t n) {
  void* p = __libc_memalign(alignment, n);
  noteAlloc(p);
  return p;
}
int posix_memalign(void** out, size_t alignment, size_t n) {
  void* p = __libc_memalign(alignment, n);
  if (p == nullptr) return ENOMEM;
  noteAlloc(p);
  *out = p;
  return 0;
}
void free(void* p) {
  noteFree(p);
  __libc_free(p);
}
}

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

// The reply body as the HTTP client hands it over: with room past its end for simdjson.
std::unique_ptr<std::string> ReplyBody() {
  auto body = std::make_unique<std::string>();
  body->reserve(Reply().size() + platform::json::kReplyPadding);
  body->append(Reply());
  return body;
}

const simdjson::padded_string& PaddedReply() {
  static const simdjson::padded_string padded(Reply());
  return padded;
}

// ---- resident memory of one request -----------------------------------------------------------

int64_t StatusKb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::strtoll(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return -1;
}

// The resident memory `job` adds at its peak, in bytes, run once in a child process forked
// before any benchmark ran: a heap with nothing freed in it yet, malloc set up as the service sets
// it up (platform::ConfigureHeap), so that what
// one request touches shows as it does in the service's figure (VmHWM less the idle VmRSS). The
// child resets its high-water mark first (clear_refs); -1 where that is not possible.
template <class Job>
int64_t PeakResidentBytes(Job job) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(pipeEnds[0]);
    platform::ConfigureHeap(1);
    int64_t added = -1;
    if (std::ofstream("/proc/self/clear_refs") << "5") {
      const int64_t before = StatusKb("VmRSS:");
      job();
      added = (StatusKb("VmHWM:") - before) * 1024;
    }
    (void)!write(pipeEnds[1], &added, sizeof added);
    _exit(0);
  }
  close(pipeEnds[1]);
  int64_t added = -1;
  if (child < 0 || read(pipeEnds[0], &added, sizeof added) != sizeof added) added = -1;
  close(pipeEnds[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  return added;
}

void BM_PlainParse(benchmark::State& state) {
  const std::string& body = Reply();
  counting = true;
  liveBytes = 0;
  peakBytes = 0;
  benchmark::DoNotOptimize(platform::json::Parse(body));
  counting = false;
  // The reply body plus its parsed tree.
  const int64_t peakOverReply = peakBytes.load() + static_cast<int64_t>(body.size());
  for (auto _ : state) {
    auto parsed = platform::json::Parse(body);
    if (!parsed) state.SkipWithError(parsed.error().message.c_str());
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["reply_MB"] = static_cast<double>(body.size()) / 1e6;
  state.counters["peak_MB"] = static_cast<double>(peakOverReply) / 1e6;
  state.counters["peak_x_reply"] = static_cast<double>(peakOverReply) / body.size();
}

// The hand-written reader alone over the same bytes: every value read and checked, nothing
// built. The floor of the decoder before replies were read through simdjson.
void BM_ReadOnly(benchmark::State& state) {
  const std::string& body = Reply();
  for (auto _ : state) {
    auto checked = platform::json::CheckJson(body);
    if (!checked) state.SkipWithError(checked.error().message.c_str());
    benchmark::DoNotOptimize(checked);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

// simdjson's tree of the whole document: the floor that decode + write is held against.
void BM_SimdjsonParse(benchmark::State& state) {
  const simdjson::padded_string& body = PaddedReply();
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(body).get(root) != simdjson::SUCCESS) state.SkipWithError("not JSON");
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

// simdjson On-Demand visiting every value (scalars as their text, keys unescaped): its cost of
// a read that leaves nothing out.
bool VisitAll(simdjson::ondemand::value value, size_t& seen) {
  simdjson::ondemand::json_type type;
  if (value.type().get(type) != simdjson::SUCCESS) return false;
  if (type == simdjson::ondemand::json_type::array) {
    simdjson::ondemand::array array;
    if (value.get_array().get(array) != simdjson::SUCCESS) return false;
    for (auto element : array) {
      simdjson::ondemand::value v;
      if (element.get(v) != simdjson::SUCCESS || !VisitAll(v, seen)) return false;
    }
    return true;
  }
  if (type == simdjson::ondemand::json_type::object) {
    simdjson::ondemand::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) return false;
    for (auto field : object) {
      std::string_view key;
      simdjson::ondemand::value v;
      if (field.unescaped_key().get(key) != simdjson::SUCCESS) return false;
      if (field.value().get(v) != simdjson::SUCCESS || !VisitAll(v, seen)) return false;
    }
    return true;
  }
  seen += value.raw_json_token().size();
  return true;
}

void BM_SimdjsonOnDemand(benchmark::State& state) {
  const simdjson::padded_string& body = PaddedReply();
  simdjson::ondemand::parser parser;
  for (auto _ : state) {
    size_t seen = 0;
    simdjson::ondemand::document doc;
    simdjson::ondemand::value root;
    if (parser.iterate(body).get(doc) != simdjson::SUCCESS ||
        doc.get_value().get(root) != simdjson::SUCCESS || !VisitAll(root, seen)) {
      state.SkipWithError("not JSON");
    }
    benchmark::DoNotOptimize(seen);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

// simdjson's first stage alone: the index of tokens that the reply reader walks.
void BM_SimdjsonIndex(benchmark::State& state) {
  const simdjson::padded_string& body = PaddedReply();
  simdjson::ondemand::parser parser;
  for (auto _ : state) {
    auto tokens = parser.iterate_raw(body);
    if (tokens.error() != simdjson::SUCCESS) state.SkipWithError("not indexed");
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

// One request's share of the work: the reply body arrives, decodes into the scan records, is
// released, and the records are written as the API reply.
std::string DecodeAndWrite(std::unique_ptr<std::string> body) {
  auto records = druid::DecodeScanReply(*body);
  if (!records) return {};
  body.reset();
  return platform::json::Encode(*records);
}

// The same with the JSON layer as it was before (the oracle), reading the body where it lies.
std::string DecodeAndWriteBefore(std::unique_ptr<std::string> body) {
  json_oracle::ScanResults results;
  if (!json_oracle::Decode(std::string_view(*body), results)) return {};
  body.reset();
  return json_oracle::Encode(results);
}

using Job = std::string (*)(std::unique_ptr<std::string>);

// Measured at start-up (main), before any benchmark has freed anything.
std::map<Job, int64_t> residentPeaks;

// The peak of live heap bytes of one request, the reply body included, in a run of its own.
int64_t HeapPeakBytes(Job job) {
  counting = true;
  liveBytes = 0;
  peakBytes = 0;
  benchmark::DoNotOptimize(job(ReplyBody()));
  counting = false;
  return peakBytes.load();
}

template <Job job>
void DecodeAndWriteBench(benchmark::State& state) {
  const std::string& reply = Reply();
  const int64_t heapPeak = HeapPeakBytes(job);
  const int64_t residentPeak = residentPeaks[job];
  size_t written = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto body = ReplyBody();  // the client's reply body
    state.ResumeTiming();

    std::string out = job(std::move(body));
    if (out.empty()) state.SkipWithError("the reply did not decode");
    written = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
  state.counters["reply_MB"] = static_cast<double>(reply.size()) / 1e6;
  state.counters["written_MB"] = static_cast<double>(written) / 1e6;
  state.counters["peak_MB"] = static_cast<double>(heapPeak) / 1e6;
  state.counters["peak_x_reply"] = static_cast<double>(heapPeak) / reply.size();
  state.counters["rss_peak_MB"] = static_cast<double>(residentPeak) / 1e6;
  state.counters["rss_peak_x_reply"] = static_cast<double>(residentPeak) / reply.size();
}

void BM_DecodeAndWrite(benchmark::State& state) { DecodeAndWriteBench<DecodeAndWrite>(state); }
void BM_DecodeAndWriteBefore(benchmark::State& state) {
  DecodeAndWriteBench<DecodeAndWriteBefore>(state);
}

BENCHMARK(BM_SimdjsonParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimdjsonOnDemand)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimdjsonIndex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAndWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAndWriteBefore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainParse)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  Reply();  // read here, or the first child would count reading it
  for (Job job : {DecodeAndWrite, DecodeAndWriteBefore}) {
    residentPeaks[job] = PeakResidentBytes([job] { benchmark::DoNotOptimize(job(ReplyBody())); });
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
