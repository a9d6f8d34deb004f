/*
 * Takes messages from calling threads and posts them in batches from one worker thread. Enqueue
 * checks a message, turns it into wire form and hands it to Push, which puts it on a bounded queue
 * under mu. Run moves queued messages into its own batch and passes a full or due batch to Deliver
 * with mu released, so callers don't wait for the network. Stop sets the flag, wakes the worker,
 * interrupts a running post and joins, and it has to finish before Impl is destroyed. FlushAndStop
 * first lets Run empty the queue, up to a deadline.
 */
#include "analytics/client.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "analytics/retry.h"
#include "analytics/wire.h"
#include "platform/http/blocking_poster.h"
#include "platform/log/logger.h"
#include "platform/metrics/delivery_counters.h"
#include "platform/uuid.h"

namespace analytics {

namespace log = platform::log;
using platform::Fail;
using platform::NewUuidV4;

using Clock = std::chrono::steady_clock;
using log::F;

namespace {

// Messages by what became of them, for every client of the process.
platform::metrics::DeliveryCounters& Counters() {
  // A function-local static is built once, on first use, even when several threads arrive
  // together.
  static platform::metrics::DeliveryCounters counters = platform::metrics::MakeDeliveryCounters(
      "query_service_analytics_messages_total",
      "Analytics messages, by outcome: sent, dropped (queue full or unsent at exit) or failed "
      "(rejected, or given up on after retries)");
  return counters;
}

}  // namespace

struct Client::Impl {
  explicit Impl(Config c) : config(std::move(c)) {
    while (!config.Endpoint.empty() && config.Endpoint.back() == '/') config.Endpoint.pop_back();
    url = config.Endpoint + "/batch/";
    // With a batch size of zero Run could take nothing from a non-empty queue and would spin, as
    // its wait returns at once while messages are queued.
    if (config.BatchSize == 0) config.BatchSize = 1;
  }

  Result<void> Push(WireMessage message);
  void Run();
  void Stop();
  void Deliver(std::vector<WireMessage> batch);
  bool SleepUnlessStopped(std::chrono::milliseconds d);

  Config config;
  std::string url;
  // Set before the worker starts and not changed afterwards, so Enqueue reads it without mu.
  bool enabled = false;

  std::mutex mu;
  // Shared by Run's wait and the retry wait. Both happen on the worker thread, so notify_one in
  // Push cannot wake the wrong waiter.
  std::condition_variable wake;
  std::deque<WireMessage> queue;                 // guarded by mu, at most config.QueueCapacity
  bool stop = false;                             // guarded by mu
  std::optional<Clock::time_point> lastDropLog;  // guarded by mu
  bool flushing = false;                         // guarded by mu: send all now, then end
  bool finished = false;                         // guarded by mu: Run has returned
  std::condition_variable finishedChanged;
  // Atomic because Dropped() reads it without taking mu.
  std::atomic<uint64_t> dropped{0};

  platform::http::BlockingPoster poster{"query-service-analytics/1.0"};
  std::thread worker;
};

Result<void> Client::Impl::Push(WireMessage message) {
  bool logDrop = false;
  {
    std::lock_guard lk(mu);
    if (stop) return Fail("analytics: client stopped");
    if (queue.size() < config.QueueCapacity) {
      queue.push_back(std::move(message));
      wake.notify_one();
      return {};
    }
    dropped.fetch_add(1, std::memory_order_relaxed);
    Counters().dropped.Increment();
    const auto now = Clock::now();
    // The first drop is logged at once, later ones only when a full Interval has passed since the
    // last logged drop. The line itself is written after mu is released.
    if (!lastDropLog || now - *lastDropLog >= config.Interval) {
      lastDropLog = now;
      logDrop = true;
    }
  }
  if (logDrop) {
    // A burst can drop thousands; one line per interval is enough to see it happening.
    log::Info("analytics queue full, dropping new messages",
              {F("dropped", dropped.load(std::memory_order_relaxed)),
               F("capacity", config.QueueCapacity)});
  }
  return Fail("analytics: queue full, message dropped");
}

void Client::Impl::Run() {
  std::vector<WireMessage> batch;
  // A fixed cadence, not measured from the first message, so a steady trickle still leaves
  // every Interval.
  auto due = Clock::now() + config.Interval;
  std::unique_lock lk(mu);
  while (!stop) {
    // The result is ignored: the code below works out from the clock and the batch why it woke. A
    // message that arrived during a delivery is noticed here because the predicate is checked
    // before sleeping.
    wake.wait_until(lk, due, [&] { return stop || flushing || !queue.empty(); });
    if (stop) break;
    while (!queue.empty() && batch.size() < config.BatchSize) {
      batch.push_back(std::move(queue.front()));
      queue.pop_front();
    }
    const auto now = Clock::now();
    const bool full = batch.size() >= config.BatchSize;
    const bool timeUp = now >= due;
    // Counted from now rather than from the old due time, so a delivery that outlasts several
    // intervals is followed by one overdue tick, not a series of them.
    if (timeUp) due = now + config.Interval;
    if (batch.empty() && flushing) break;  // the last delivery has sent everything
    // A partial batch stays in `batch` across rounds. With BatchSize 250 and 40 messages taken,
    // the loop waits on until 210 more arrive, the time is up or a flush begins.
    if (batch.empty() || !(full || timeUp || flushing)) continue;
    auto sending = std::exchange(batch, {});
    lk.unlock();
    Deliver(std::move(sending));
    lk.lock();
  }
  // Messages already taken into the batch but not yet handed to Deliver count as unsent too.
  const size_t unsent = batch.size() + queue.size();
  finished = true;
  finishedChanged.notify_all();
  lk.unlock();
  if (unsent > 0) {
    Counters().dropped.Increment(static_cast<double>(unsent));
    log::Info("analytics client stopped with messages unsent", {F("unsent", unsent)});
  }
}

bool Client::Impl::SleepUnlessStopped(std::chrono::milliseconds d) {
  std::unique_lock lk(mu);
  // True when the whole wait passed, false as soon as stop is set. A new message or a flush wakes
  // the thread, but the predicate sends it back to sleep, so neither shortens a retry wait.
  return !wake.wait_for(lk, d, [&] { return stop; });
}

void Client::Impl::Deliver(std::vector<WireMessage> messages) {
  // Taken before the messages are moved into the body, since every outcome below is counted in
  // messages, not batches.
  const size_t count = messages.size();
  BatchBody body{.ApiKey = config.ApiKey, .Batch = std::move(messages), .SentAt = {}};
  platform::http::PostOutcome last;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    // Renewed for each attempt, while the messages keep the timestamp and uuid they were queued
    // with.
    body.SentAt = UtcMillisText(std::chrono::system_clock::now());
    // The body carries the project key: it is sent, never logged.
    last = poster.Post(url, json::Encode(body), config.RequestTimeout);
    if (last.stopped) break;
    const Verdict verdict = Judge(last.replied, last.status);
    if (verdict == Verdict::Delivered) {
      Counters().sent.Increment(static_cast<double>(count));
      return;
    }
    if (verdict == Verdict::GiveUp) {
      Counters().failed.Increment(static_cast<double>(count));
      log::Info("analytics batch rejected, dropped",
                {F("status", last.status), F("messages", count)});
      return;
    }
    // No wait follows the last attempt. Without a Retry-After the waits between the four attempts
    // are 100, 200 and 400 ms.
    if (attempt == kMaxAttempts) break;
    if (!SleepUnlessStopped(RetryWait(attempt, last.retryAfter))) {
      // Marks the batch as cut short by the stop, so it is counted as dropped below and not as
      // failed.
      last.stopped = true;
      break;
    }
  }
  if (last.stopped) {
    Counters().dropped.Increment(static_cast<double>(count));
    log::Info("analytics client stopped with messages unsent", {F("unsent", count)});
    return;
  }
  Counters().failed.Increment(static_cast<double>(count));
  if (last.replied) {
    log::Info("analytics batch dropped after retries",
              {F("attempts", kMaxAttempts), F("status", last.status), F("messages", count)});
  } else {
    log::Info("analytics batch dropped after retries",
              {F("attempts", kMaxAttempts), F("error", last.error), F("messages", count)});
  }
}

Client::Client(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {
  (void)Counters();  // the series show at zero from the first scrape
  if (impl_->config.ApiKey.empty()) {
    log::Info("analytics is off: no project key is set");
    return;
  }
  impl_->enabled = true;
  // The thread holds a plain pointer to Impl, which stays valid because the destructor joins the
  // thread before impl_ is released.
  impl_->worker = std::thread([impl = impl_.get()] { impl->Run(); });
}

void Client::Impl::Stop() {
  {
    std::lock_guard lk(mu);
    stop = true;
  }
  wake.notify_all();
  poster.Interrupt();
  // Not joinable when the client is off or was already stopped, so a second call, as from the
  // destructor after FlushAndStop, does nothing here.
  if (worker.joinable()) worker.join();
}

Client::~Client() { impl_->Stop(); }

void Client::FlushAndStop(std::chrono::steady_clock::time_point deadline) {
  {
    std::unique_lock lk(impl_->mu);
    if (impl_->worker.joinable() && !impl_->stop) {
      impl_->flushing = true;
      impl_->wake.notify_all();
      // Waiting releases mu, which Run needs to go on taking messages.
      impl_->finishedChanged.wait_until(lk, deadline, [&] { return impl_->finished; });
    }
  }
  impl_->Stop();
}

Result<void> Client::Enqueue(Capture message) {
  if (message.DistinctId.empty()) return Fail("analytics: capture without a distinct id");
  if (message.Event.empty()) return Fail("analytics: capture without an event name");
  // Checked after the validation, so a malformed message is an error even when the client is off,
  // while a valid one is accepted and discarded.
  if (!impl_->enabled) return {};
  auto uuid = NewUuidV4();
  return impl_->Push(ToWire(std::move(message), std::chrono::system_clock::now(),
                            uuid ? std::move(*uuid) : std::string()));
}

Result<void> Client::Enqueue(Identify message) {
  if (message.DistinctId.empty()) return Fail("analytics: identify without a distinct id");
  if (!impl_->enabled) return {};
  auto uuid = NewUuidV4();
  return impl_->Push(ToWire(std::move(message), std::chrono::system_clock::now(),
                            uuid ? std::move(*uuid) : std::string()));
}

// Can be lower than the dropped metric, which also counts messages left unsent at a stop.
uint64_t Client::Dropped() const { return impl_->dropped.load(std::memory_order_relaxed); }

std::string NewDistinctId() {
  auto id = NewUuidV4();
  // Without a secure random source the process has no sound identity to report under.
  if (!id) log::Fatal("cannot make the distinct id", {F("error", id.error().message)});
  return std::move(*id);
}

}  // namespace analytics
