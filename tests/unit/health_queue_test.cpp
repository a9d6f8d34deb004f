// The health queue hands a status over without buffering it.
#include "healthcheck/health_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

TEST(HealthQueueTest, SendWaitsUntilTheStatusIsTaken) {
  healthcheck::HealthQueue queue;
  std::atomic<bool> sent = false;
  std::thread sender([&] {
    queue.Send(0);
    sent = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(sent) << "Send returned before anyone received";
  EXPECT_EQ(queue.Receive(), 0);
  sender.join();
  EXPECT_TRUE(sent);
}

}  // namespace
