// The cap on Druid exchanges in flight, shared by every call of the Druid client
// (MaxConcurrentQueries). An exchange over the cap is refused at once instead of queued: a burst of
// callers then gets a quick "try again" rather than piling up on the broker and on the service's
// memory.
#pragma once

#include <atomic>
#include <cstddef>

namespace druid {

inline constexpr const char* kTooManyQueries = "Too many queries in flight";

class QueryGate {
 public:
  explicit QueryGate(size_t cap) : cap_(cap) {}

  // Takes a place for one exchange; false when `cap` are in flight. A cap of 0 never refuses.
  bool TryEnter() {
    size_t now = inFlight_.load(std::memory_order_relaxed);
    do {
      if (cap_ > 0 && now >= cap_) return false;
    } while (!inFlight_.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
    return true;
  }
  void Leave() { inFlight_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  const size_t cap_;
  std::atomic<size_t> inFlight_{0};
};

}  // namespace druid
