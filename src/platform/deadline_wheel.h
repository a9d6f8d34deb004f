// Deadlines of many operations on one steady_timer: a hashed timing wheel of 10 ms slots. Every
// connection has a time limit that is armed and cancelled several times a request, nearly always
// cancelled long before it passes. (A Druid exchange keeps a timer of its own: its limit may be
// shorter than a slot, and it is set once an exchange.) A timer per operation makes the reactor
// re-arm its timerfd whenever one becomes its earliest (a system call each); here arming and
// cancelling only link and unlink an entry, and the one timer is set again only when a new
// deadline falls before the time it is set for.
//
// A wheel is touched from one thread only: its executor's. The wheel of an io_context
// (`DeadlineWheel::Of`) is for contexts that one thread runs, as each loop thread's is; code whose
// context may run on several threads (a strand) keeps a wheel of its own on that strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace platform {

class DeadlineWheel : public std::enable_shared_from_this<DeadlineWheel> {
  // A link of a slot's list (its head, or an entry on it).
  struct Node {
    Node* prev = nullptr;
    Node* next = nullptr;  // null: an entry not armed
  };

 public:
  using Clock = std::chrono::steady_clock;
  // An entry fires within [its deadline, its deadline + 2 resolutions) on an idle thread.
  static constexpr Clock::duration kResolution = std::chrono::milliseconds(10);
  // 40.96 s in one turn; an entry due later stays in its slot for the turns before its own.
  static constexpr size_t kSlots = 4096;

  // One deadline, kept inside the object whose operation it limits: arming allocates nothing. A
  // deadline armed again moves; one destroyed while armed is cancelled. Only on the wheel's thread.
  class Entry : Node {
   public:
    // `onExpiry` runs on the wheel's thread when the deadline passes, the entry already disarmed
    // (it may arm itself again).
    Entry(DeadlineWheel& wheel, std::function<void()> onExpiry)
        : wheel_(&wheel), onExpiry_(std::move(onExpiry)) {}
    ~Entry() { Cancel(); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    void ArmAt(Clock::time_point deadline) { wheel_->Arm(*this, deadline); }
    void ArmAfter(Clock::duration limit) { ArmAt(Clock::now() + limit); }
    void Cancel() {
      if (Armed()) wheel_->Unlink(*this);
    }
    bool Armed() const { return next != nullptr; }

   private:
    friend class DeadlineWheel;

    DeadlineWheel* wheel_;
    std::function<void()> onExpiry_;
    int64_t due_ = 0;    // the tick it fires at
    uint32_t slot_ = 0;  // kFiring: on the list of entries being fired
  };

  // Made with std::make_shared (the timer's wait holds the wheel). `executor`: the thread's
  // io_context or a strand; the timer's wait runs there. `slots`: a multiple of 64 (tests turn
  // a small wheel).
  explicit DeadlineWheel(boost::asio::any_io_executor executor, size_t slots = kSlots);
  ~DeadlineWheel();
  DeadlineWheel(const DeadlineWheel&) = delete;
  DeadlineWheel& operator=(const DeadlineWheel&) = delete;

  // The wheel of `io`, made on first use; it lives as long as `io`.
  static DeadlineWheel& Of(boost::asio::io_context& io);

  // Cancels the timer's wait, so that the wheel keeps no work on its context; entries still armed
  // do not fire until one is armed again. For an owner that is shutting down.
  void Stop();

  // For tests: how often the timer has been set, and the time it is set for (max when not set).
  uint64_t TimerSets() const { return timerSets_; }
  Clock::time_point TimerExpiry() const { return timerAt_; }
  size_t Armed() const { return armed_; }

 private:
  void Arm(Entry& entry, Clock::time_point deadline);
  void Unlink(Entry& entry);
  void Link(Node& head, Entry& entry);
  void SetTimer(int64_t tick);
  void OnTimer();
  // The first occupied slot after `tick`'s, as a tick; -1 when the wheel is empty.
  int64_t NextOccupied(int64_t tick) const;
  int64_t TickAtOrAfter(Clock::time_point t) const;
  int64_t TickAtOrBefore(Clock::time_point t) const;
  Clock::time_point TimeOf(int64_t tick) const;

  boost::asio::steady_timer timer_;
  const Clock::time_point origin_;
  int64_t processed_ = 0;  // every entry due up to this tick has fired
  size_t armed_ = 0;
  bool expiring_ = false;  // in OnTimer: it sets the timer once it is done
  Clock::time_point timerAt_ = Clock::time_point::max();
  uint64_t generation_ = 0;  // of the timer's current wait
  uint64_t timerSets_ = 0;
  const uint32_t slotCount_;
  std::vector<Node> slots_;         // each the head of a circular list
  Node firing_;                     // entries due, while OnTimer fires them
  std::vector<uint64_t> occupied_;  // a bit per slot whose list is not empty
};

}  // namespace platform
