// Timed waits on the monotonic clock: a notification ends the wait, a deadline ends it no
// earlier than due, a deadline already past ends it at once.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/steady_wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SteadyWait, NotificationEndsTheWait) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread notifier([&] {
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  // The notifier sets done under the mutex before notifying, so WaitFor returns true long before
  // the 60 s limit.
  EXPECT_TRUE(platform::WaitFor(cv, lock, 60s, [&] { return done; }));
  lock.unlock();
  notifier.join();
}

TEST(SteadyWait, DeadlineEndsTheWaitNoEarlierThanDue) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  // The predicate never holds, so each wait returns false, and never before its limit has passed.
  for (auto limit : {1ms, 30ms, 250ms}) {
    const auto begin = Clock::now();
    EXPECT_FALSE(platform::WaitFor(cv, lock, limit, [] { return false; }));
    EXPECT_GE(Clock::now() - begin, limit);
  }
  const auto deadline = Clock::now() + 120ms;
  // WaitUntil can return no_timeout on a wake-up with no notification, so the loop keeps waiting
  // until it reports timeout. Then the clock must be at or past the deadline.
  while (platform::WaitUntil(cv, lock, deadline) == std::cv_status::no_timeout) {
  }
  EXPECT_GE(Clock::now(), deadline);
}

TEST(SteadyWait, DeadlineAlreadyPastReturnsAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  EXPECT_EQ(platform::WaitUntil(cv, lock, Clock::now() - 1s), std::cv_status::timeout);
  // With a negative limit the predicate is still checked once, and its value is returned at once.
  EXPECT_FALSE(platform::WaitFor(cv, lock, -5s, [] { return false; }));
  EXPECT_TRUE(platform::WaitFor(cv, lock, -5s, [] { return true; }));
}

}  // namespace
