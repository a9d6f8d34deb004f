// A blocking hand-off queue with no capacity: Send waits until a receiver has taken the value,
// so the serve task knows main has seen that serving ended.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "healthcheck/status.h"

namespace healthcheck {

class HealthQueue {
 public:
  void Send(Status status);
  Status Receive();

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool full_ = false;  // a sender's value waits in `value_`
  Status value_ = 0;
  uint64_t sent_ = 0;
  uint64_t taken_ = 0;
};

}  // namespace healthcheck
