// The process's event loop: one io_context run by a small fixed pool of threads. Connections,
// handlers and outbound exchanges all run on it as coroutines, so a request that waits on the
// broker holds no thread.
#pragma once

#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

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

  boost::asio::io_context& context() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace platform
