// What the two outbound clients (`Client` on libcurl, `BeastClient` on Beast) share around their
// pools: one pool per loop thread, each on a strand of its own context, so that an exchange never
// leaves its caller's thread; and the suspension of the caller until its exchange completes.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>
#include <vector>

namespace platform::http {

// A Pool has `io` (its context), `strand`, and `Shutdown()`, which runs on the strand and ends the
// pool's exchanges in flight with an error.
template <class Pool>
class PoolPerThread {
 public:
  PoolPerThread() = default;
  PoolPerThread(const PoolPerThread&) = delete;
  PoolPerThread& operator=(const PoolPerThread&) = delete;
  // Each pool is shut down on its strand; an exchange still in flight holds its pool until it is
  // done.
  ~PoolPerThread() {
    for (auto& pool : pools_) {
      if (pool->strand.running_in_this_thread()) {
        pool->Shutdown();
      } else {
        boost::asio::post(pool->strand, [pool] { pool->Shutdown(); });
      }
    }
  }

  void Add(std::shared_ptr<Pool> pool) { pools_.push_back(std::move(pool)); }

  // The pool of the context that runs the caller; the first pool serves other callers.
  Pool& Current() {
    for (auto& pool : pools_) {
      if (pool->io.get_executor().running_in_this_thread()) return *pool;
    }
    return *pools_.front();
  }

 private:
  std::vector<std::shared_ptr<Pool>> pools_;
};

// Suspends the calling coroutine until the exchange that `init` starts (handed the completion
// handler) completes it with `Reply`.
template <class Reply, class Initiation>
auto AwaitReply(Initiation&& init) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Reply)>(
      std::forward<Initiation>(init), boost::asio::use_awaitable);
}

}  // namespace platform::http
