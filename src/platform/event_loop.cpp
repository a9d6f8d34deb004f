#include "platform/event_loop.h"

#include <algorithm>
#include <exception>

#include "platform/log/logger.h"

namespace platform {

unsigned EventLoop::DefaultThreads() {
  return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}

EventLoop::EventLoop(unsigned threads) {
  threads = std::max(threads, 1u);
  for (unsigned i = 0; i < threads; ++i) {
    // Told that one thread runs it, Asio keeps work posted from that thread on its own queue.
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    work_.push_back(boost::asio::make_work_guard(*contexts_.back()));
  }
  for (auto& context : contexts_) {
    threads_.emplace_back([&io = *context] {
      // A failure that escapes one task must not take the loop, and every connection, with it.
      for (;;) {
        try {
          io.run();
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
  for (auto& guard : work_) guard.reset();
  for (auto& context : contexts_) context->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

std::vector<boost::asio::io_context*> EventLoop::contexts() const {
  std::vector<boost::asio::io_context*> out;
  for (const auto& context : contexts_) out.push_back(context.get());
  return out;
}

}  // namespace platform
