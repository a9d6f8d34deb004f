// What the two outbound clients (`Client` on libcurl, `BeastClient` on Beast) share around their
// pools: one pool per loop thread, each on a strand of its own context, so that an exchange never
// leaves its caller's thread; the construction, ownership and shutdown of those pools
// (`PooledClient`); and the suspension of the caller until its exchange completes.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace platform::http {

struct ClientReply {
  int status = 0;
  std::string statusText;  // code and reason phrase, as in "500 Internal Server Error"
  // The Druid client's replies keep platform::json::kReplyPadding bytes of room past their end,
  // so that the JSON layer reads a broker reply where it lies rather than from a copy of it.
  std::string body;
};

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

// An outbound client whose exchanges run on `Pool`s, one per loop thread; `Client` and
// `BeastClient` are this with their own pool and exchanges. A Pool is built from
// `(boost::asio::io_context&, const Pool* first)`, where `first` is the client's first pool (null
// while that one is built), so that later pools can share its parts.
//
// A Pool is complete only in its client's .cpp, so the members here are instantiated there alone:
// each client's header declares `extern template class PooledClient<ItsPool>;` and its .cpp
// `template class PooledClient<ItsPool>;`, after the function that makes one exchange on its pool:
//   boost::asio::awaitable<Result<ClientReply>> SendOn(Pool&, std::string_view method,
//       std::string url, std::string contentType, std::string body,
//       std::chrono::nanoseconds timeout, size_t maxReplyBytes);
// (found where the members are instantiated; a GET or DELETE passes an empty type and body).
template <class Pool>
class PooledClient {
 public:
  explicit PooledClient(boost::asio::io_context& io);
  // One pool per context; an exchange uses the pool of the context that runs its caller, so it
  // never leaves its caller's thread (the first pool serves other callers).
  explicit PooledClient(const std::vector<boost::asio::io_context*>& contexts);
  // Exchanges in flight end with an error; each holds its pool until it is done.
  ~PooledClient();
  PooledClient(const PooledClient&) = delete;
  PooledClient& operator=(const PooledClient&) = delete;

  // One exchange; `timeout` covers resolving, connecting, sending, waiting and reading the whole
  // body. A transport failure (no connection, reset, time limit) is an error; any status is a
  // reply. A reply body beyond `maxReplyBytes` (0: no cap) ends the exchange as soon as it shows,
  // with the error ReplyOverCapText(maxReplyBytes) (client.h).
  boost::asio::awaitable<Result<ClientReply>> Post(std::string url, std::string contentType,
                                                   std::string body,
                                                   std::chrono::nanoseconds timeout,
                                                   size_t maxReplyBytes = 0);
  // A GET or a DELETE, without a body.
  boost::asio::awaitable<Result<ClientReply>> Get(std::string url,
                                                  std::chrono::nanoseconds timeout);
  boost::asio::awaitable<Result<ClientReply>> Delete(std::string url,
                                                     std::chrono::nanoseconds timeout);

 protected:
  // The pool of the context that runs the caller.
  Pool& CurrentPool();

 private:
  PoolPerThread<Pool> pools_;
};

template <class Pool>
PooledClient<Pool>::PooledClient(boost::asio::io_context& io)
    : PooledClient(std::vector<boost::asio::io_context*>{&io}) {}

template <class Pool>
PooledClient<Pool>::PooledClient(const std::vector<boost::asio::io_context*>& contexts) {
  const Pool* first = nullptr;
  for (boost::asio::io_context* io : contexts) {
    auto pool = std::make_shared<Pool>(*io, first);
    if (first == nullptr) first = pool.get();
    pools_.Add(std::move(pool));
  }
}

template <class Pool>
PooledClient<Pool>::~PooledClient() = default;

// Coroutines, so that the pool is chosen by the thread that runs the exchange, not the one that
// made the awaitable.
template <class Pool>
boost::asio::awaitable<Result<ClientReply>> PooledClient<Pool>::Post(
    std::string url, std::string contentType, std::string body, std::chrono::nanoseconds timeout,
    size_t maxReplyBytes) {
  co_return co_await SendOn(CurrentPool(), "POST", std::move(url), std::move(contentType),
                            std::move(body), timeout, maxReplyBytes);
}

template <class Pool>
boost::asio::awaitable<Result<ClientReply>> PooledClient<Pool>::Get(
    std::string url, std::chrono::nanoseconds timeout) {
  co_return co_await SendOn(CurrentPool(), "GET", std::move(url), {}, {}, timeout, 0);
}

template <class Pool>
boost::asio::awaitable<Result<ClientReply>> PooledClient<Pool>::Delete(
    std::string url, std::chrono::nanoseconds timeout) {
  co_return co_await SendOn(CurrentPool(), "DELETE", std::move(url), {}, {}, timeout, 0);
}

template <class Pool>
Pool& PooledClient<Pool>::CurrentPool() {
  return pools_.Current();
}

// Suspends the calling coroutine until the exchange that `init` starts (handed the completion
// handler) completes it with `Reply`.
template <class Reply, class Initiation>
auto AwaitReply(Initiation&& init) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Reply)>(
      std::forward<Initiation>(init), boost::asio::use_awaitable);
}

}  // namespace platform::http
