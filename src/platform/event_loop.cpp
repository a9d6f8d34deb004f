#include "platform/event_loop.h"

#include <algorithm>
#include <exception>

#include "platform/logger.h"

namespace platform {

unsigned EventLoop::DefaultThreads() {
  return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}

EventLoop::EventLoop(unsigned threads)
    : io_(static_cast<int>(threads)), work_(boost::asio::make_work_guard(io_)) {
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      // A failure that escapes one task must not take the loop, and every connection, with it.
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          log::Error("Event loop task failed", {log::F("error", e.what())});
        } catch (...) {
          log::Error("Event loop task failed", {log::F("error", "unknown exception")});
        }
      }
    });
  }
}

EventLoop::~EventLoop() { Stop(); }

void EventLoop::Stop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

}  // namespace platform
