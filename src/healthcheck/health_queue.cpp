/*
 * Hands values over one at a time under a mutex and counts sends and receipts to release each
 * sender.
 */
#include "healthcheck/health_queue.h"

namespace healthcheck {

void HealthQueue::Send(Status status) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return !full_; });  // one hand-off at a time
  value_ = status;
  full_ = true;
  uint64_t ticket = ++sent_;
  changed_.notify_all();
  // `full_` would not do here: another sender may refill the slot before this one wakes.
  changed_.wait(lock, [&] { return taken_ >= ticket; });
}

Status HealthQueue::Receive() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return full_; });
  Status status = value_;
  full_ = false;
  ++taken_;
  changed_.notify_all();
  return status;
}

}  // namespace healthcheck
