// A small product-analytics client for PostHog: Enqueue never waits; a background thread
// delivers batches to "<endpoint>/batch/", retrying failed deliveries with a bounded backoff.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/json/json.h"
#include "platform/result.h"

namespace analytics {

namespace json = platform::json;
using platform::Result;

struct Capture {
  std::string DistinctId;
  std::string Event;
  std::map<std::string, json::Value> Properties;
};

struct Identify {
  std::string DistinctId;
  std::map<std::string, json::Value> Properties;
};

struct Config {
  std::string ApiKey;  // project key; empty: the client sends nothing
  std::string Endpoint = "https://us.i.posthog.com";
  // Two stages: Enqueue hands messages to a queue of QueueCapacity; the delivery thread moves
  // them into its own batch of up to BatchSize, sent when full and at least every Interval.
  size_t QueueCapacity = 100;
  size_t BatchSize = 250;
  std::chrono::milliseconds Interval{5000};
  std::chrono::milliseconds RequestTimeout{10000};  // per delivery attempt, connect to last byte
};

class Client {
 public:
  explicit Client(Config config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Validates, stamps type, time and a uuid, and queues the message. Never blocks: when the
  // queue is full the message is dropped, counted and an error returned.
  Result<void> Enqueue(Capture message);
  Result<void> Enqueue(Identify message);

  // Messages dropped so far because the queue was full.
  uint64_t Dropped() const;

  // The last delivery, before the process ends: what is queued goes out now, in batches, without
  // waiting for the interval, and then the client stops as its destructor would. Returns once
  // everything has been delivered (or given up on) or at `deadline`, whichever comes first; an
  // attempt or a retry wait still running then is cut short, and what is left is logged as
  // unsent. Messages queued meanwhile go too while time is left; afterwards Enqueue fails.
  void FlushAndStop(std::chrono::steady_clock::time_point deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A random version-4 UUID from the system's secure random source, canonical lower-case text.
std::string NewDistinctId();

}  // namespace analytics
