#include "platform/deadline_wheel.h"

#include <algorithm>
#include <bit>
#include <boost/asio/execution_context.hpp>
#include <limits>

namespace platform {

namespace asio = boost::asio;

namespace {

// Holds the wheel of one io_context for as long as the context lives.
class WheelService : public asio::execution_context::service {
 public:
  using key_type = WheelService;
  static asio::execution_context::id id;

  explicit WheelService(asio::io_context& io)
      : asio::execution_context::service(io),
        wheel_(std::make_shared<DeadlineWheel>(io.get_executor())) {}
  DeadlineWheel& wheel() { return *wheel_; }

 private:
  void shutdown() override { wheel_->Stop(); }
  std::shared_ptr<DeadlineWheel> wheel_;
};

asio::execution_context::id WheelService::id;

constexpr uint32_t kFiring = std::numeric_limits<uint32_t>::max();
constexpr int64_t kFarTicks = std::numeric_limits<int64_t>::max() / 4;

}  // namespace

DeadlineWheel::DeadlineWheel(asio::any_io_executor executor, size_t slots)
    : timer_(std::move(executor)),
      origin_(Clock::now()),
      slotCount_(static_cast<uint32_t>(std::max<size_t>(64, slots / 64 * 64))),
      slots_(slotCount_),
      occupied_(slotCount_ / 64) {
  for (Node& head : slots_) head.prev = head.next = &head;
  firing_.prev = firing_.next = &firing_;
}

DeadlineWheel::~DeadlineWheel() = default;

DeadlineWheel& DeadlineWheel::Of(asio::io_context& io) {
  return asio::use_service<WheelService>(io).wheel();
}

void DeadlineWheel::Stop() {
  ++generation_;
  timerAt_ = Clock::time_point::max();
  timer_.cancel();
}

int64_t DeadlineWheel::TickAtOrAfter(Clock::time_point t) const {
  if (t <= origin_) return 0;
  const auto since = t - origin_;
  const int64_t whole = since / kResolution;
  if (whole >= kFarTicks) return kFarTicks;
  return whole + (since % kResolution != Clock::duration::zero() ? 1 : 0);
}

int64_t DeadlineWheel::TickAtOrBefore(Clock::time_point t) const {
  if (t <= origin_) return 0;
  return (t - origin_) / kResolution;
}

void DeadlineWheel::Link(Node& head, Entry& entry) {
  entry.prev = head.prev;
  entry.next = &head;
  head.prev->next = &entry;
  head.prev = &entry;
}

void DeadlineWheel::Unlink(Entry& entry) {
  entry.prev->next = entry.next;
  entry.next->prev = entry.prev;
  entry.prev = entry.next = nullptr;
  --armed_;
  if (entry.slot_ == kFiring) return;
  if (const Node& head = slots_[entry.slot_]; head.next == &head) {
    occupied_[entry.slot_ / 64] &= ~(uint64_t{1} << (entry.slot_ % 64));
  }
}

void DeadlineWheel::Arm(Entry& entry, Clock::time_point deadline) {
  if (entry.Armed()) Unlink(entry);
  // A deadline at or before the last tick fired goes at the next one.
  const int64_t due = std::max(TickAtOrAfter(deadline), processed_ + 1);
  entry.due_ = due;
  entry.slot_ = static_cast<uint32_t>(due % slotCount_);
  Link(slots_[entry.slot_], entry);
  occupied_[entry.slot_ / 64] |= uint64_t{1} << (entry.slot_ % 64);
  ++armed_;
  if (!expiring_) SetTimer(due);
}

DeadlineWheel::Clock::time_point DeadlineWheel::TimeOf(int64_t tick) const {
  if (tick >= (Clock::time_point::max() - origin_) / kResolution) return Clock::time_point::max();
  return origin_ + tick * kResolution;
}

void DeadlineWheel::SetTimer(int64_t tick) {
  const Clock::time_point at = TimeOf(tick);
  if (at >= timerAt_) return;  // set for earlier already: it finds this entry on its way
  timerAt_ = at;
  ++timerSets_;
  timer_.expires_at(at);
  timer_.async_wait(
      [self = shared_from_this(), generation = ++generation_](const boost::system::error_code& ec) {
        // A wait that was replaced, cancelled or stopped has nothing to do.
        if (ec || generation != self->generation_) return;
        self->OnTimer();
      });
}

int64_t DeadlineWheel::NextOccupied(int64_t tick) const {
  if (armed_ == 0) return -1;
  const size_t words = occupied_.size();
  const size_t start = static_cast<size_t>((tick + 1) % slotCount_);
  // The words from `start`'s on, round the wheel back to it.
  for (size_t step = 0; step <= words; ++step) {
    const size_t word = (start / 64 + step) % words;
    uint64_t bits = occupied_[word];
    if (step == 0) bits &= ~uint64_t{0} << (start % 64);
    if (step == words) bits &= ~(~uint64_t{0} << (start % 64));
    if (bits == 0) continue;
    const size_t slot = word * 64 + static_cast<size_t>(std::countr_zero(bits));
    const size_t distance = (slot + slotCount_ - start) % slotCount_;
    return tick + 1 + static_cast<int64_t>(distance);
  }
  return -1;
}

void DeadlineWheel::OnTimer() {
  timerAt_ = Clock::time_point::max();
  const int64_t now = TickAtOrBefore(Clock::now());
  if (now > processed_) {
    expiring_ = true;
    // Every slot whose tick passed since the last time; all of them after a whole turn or more.
    const int64_t from = std::max(processed_ + 1, now - static_cast<int64_t>(slotCount_) + 1);
    for (int64_t tick = from; tick <= now; ++tick) {
      const size_t slot = static_cast<size_t>(tick % slotCount_);
      if ((occupied_[slot / 64] & (uint64_t{1} << (slot % 64))) == 0) {
        // Skip to the next occupied word quickly when this whole word is empty.
        if (occupied_[slot / 64] == 0) tick += static_cast<int64_t>(63 - slot % 64);
        continue;
      }
      Node& head = slots_[slot];
      for (Node* node = head.next; node != &head;) {
        Entry& entry = static_cast<Entry&>(*node);
        node = node->next;
        if (entry.due_ > now) continue;  // a later turn's
        Unlink(entry);
        ++armed_;
        entry.slot_ = kFiring;
        Link(firing_, entry);
      }
    }
    processed_ = now;
    // One by one: an expiry may cancel, or arm again, any entry, this one or one still to fire.
    while (firing_.next != &firing_) {
      Entry& entry = static_cast<Entry&>(*firing_.next);
      Unlink(entry);
      entry.onExpiry_();
    }
    expiring_ = false;
  }
  if (const int64_t next = NextOccupied(now); next >= 0) SetTimer(next);
}

}  // namespace platform
