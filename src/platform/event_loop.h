// The process's event loop: a small fixed pool of threads, each running an io_context of its
// own. A connection stays on one thread for its whole life (reading, handling, its exchanges
// with the broker, writing), so a request never waits for another thread to wake up and pick
// up its next step, which on a small request costs more than the request's own work. A request
// that waits on the broker holds no thread.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace platform {

class EventLoop {
 public:
  // About one thread per core, at most 8: the work is I/O-bound and parsing replies is cheap.
  static unsigned DefaultThreads();

  explicit EventLoop(unsigned threads = DefaultThreads());
  ~EventLoop();  // Stop()

  // Stops the loop and joins its threads; what is still queued or waiting is dropped.
  void Stop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // The first thread's context, for work that belongs to no connection (accepting).
  boost::asio::io_context& context() { return *contexts_.front(); }
  // Every thread's context, in thread order.
  std::vector<boost::asio::io_context*> contexts() const;

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<WorkGuard> work_;
  std::vector<std::thread> threads_;
};

}  // namespace platform
