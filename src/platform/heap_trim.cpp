#include "platform/heap_trim.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>

namespace platform {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

// Per loop thread: a Druid exchange completes on the thread of the request that asked for it.
// Requests on one thread interleave, so this is the thread's count since its last big request.
thread_local size_t tReplyBytes = 0;

std::atomic<size_t> gBoundBytes{kKeptPerLoopThread};
std::atomic<size_t> gResidentAfterTrim{0};

// The process's resident memory; the largest value when it cannot be read, so that the heaps are
// trimmed rather than left as they are.
size_t ResidentBytes() {
  constexpr size_t kUnknown = std::numeric_limits<size_t>::max();
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kUnknown;
  char text[128];
  const ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  if (n <= 0) return kUnknown;
  // "size resident shared ...", in pages.
  const char* end = text + n;
  const char* at = std::find(static_cast<const char*>(text), end, ' ');
  size_t pages = 0;
  if (at == end || std::from_chars(at + 1, end, pages).ec != std::errc()) return kUnknown;
  return pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Gives back the free pages of every heap, and the free top of this thread's own.
void TrimNow() {
  // Walks every heap once and gives back the pages that no block uses inside it; the top of the
  // first heap too, but a loop thread's heap keeps its top up to the trim threshold, which malloc
  // applies when a block of 64 KiB or more is freed there. So for the moment of one such free on
  // this thread the threshold is none.
  malloc_trim(0);
  mallopt(M_TRIM_THRESHOLD, 0);
  // Through a volatile, or the compiler may drop an allocation that nothing uses.
  void* volatile block = std::malloc(size_t{64} << 10);
  std::free(block);
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptTopOfHeap));
  gResidentAfterTrim.store(ResidentBytes());
}

// The idle trim of one loop thread: due kIdleBeforeTrim after its last big request, its timer set
// again only when it fires early. A context is normally run by one thread; the lock covers the
// ones run by several.
class IdleTrim : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit IdleTrim(asio::execution_context& context) : service(context) {}

  void Arm(const asio::any_io_executor& loop) {
    std::lock_guard lock(mu_);
    due_ = Clock::now() + kIdleBeforeTrim;
    if (waiting_) return;
    if (!timer_) timer_.emplace(loop);
    waiting_ = true;
    Wait();
  }

 private:
  // Before any service of the context is destroyed: the timer's own service outlives this call.
  void shutdown() override {
    std::lock_guard lock(mu_);
    timer_.reset();
  }

  void Wait() {  // with mu_ held
    timer_->expires_at(due_);
    timer_->async_wait([this](boost::system::error_code ec) {
      std::unique_lock lock(mu_);
      if (!ec && timer_ && Clock::now() < due_) {
        Wait();  // a big request came since the timer was set
        return;
      }
      waiting_ = false;
      lock.unlock();
      if (!ec) TrimNow();
    });
  }

  std::mutex mu_;
  std::optional<asio::steady_timer> timer_;  // guarded by mu_, as are the two below
  bool waiting_ = false;
  Clock::time_point due_{};
};

}  // namespace

void ConfigureHeap(unsigned loopThreads) {
  // Fixed thresholds also keep malloc from raising the mapping threshold to the size of each
  // big block freed, which would make blocks of any size up to it stay in the heaps for good.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingBytes));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptTopOfHeap));
  gBoundBytes.store(kKeptPerLoopThread * std::max(loopThreads, 1u));
  gResidentAfterTrim.store(ResidentBytes());
}

void NoteReplyBytes(size_t bytes) { tReplyBytes += bytes; }

void NoteRequestBytes(size_t bytes) { tReplyBytes += bytes; }

void TrimAfterRequest(size_t answeredBytes, const asio::any_io_executor& loop) {
  if (answeredBytes < kTrimAfterReplyBytes && tReplyBytes < kTrimAfterReplyBytes) return;
  tReplyBytes = 0;
  const size_t kept = gResidentAfterTrim.load();
  const size_t resident = ResidentBytes();
  if (resident > kept && resident - kept > gBoundBytes.load()) {
    TrimNow();
    return;
  }
  asio::use_service<IdleTrim>(asio::query(loop, asio::execution::context)).Arm(loop);
}

}  // namespace platform
