// The fixed-rate schedule shared by the poll cycle and the UDP publisher.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ticker.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Work that overruns three periods is followed at once by one held run, not by three.
TEST(Ticker, OverrunHoldsOneTickAndDropsTheRest) {
  Ticker t;
  const auto begin = Clock::now();
  std::vector<Clock::time_point> starts;
  t.Run(100ms, [&] {
    starts.push_back(Clock::now());
    if (starts.size() == 1) std::this_thread::sleep_for(350ms);
    if (starts.size() == 3) t.Stop();
  });
  ASSERT_EQ(starts.size(), 3u);
  // Ticks at 200, 300 and 400 ms fell during the long run: one is held and runs at once,
  // the others are dropped, so the third run waits for the tick at 500 ms.
  EXPECT_GE(starts[1] - starts[0], 350ms);
  EXPECT_GE(starts[2] - begin, 500ms);
}

TEST(Ticker, FirstTickAfterOnePeriod) {
  Ticker t;
  const auto begin = Clock::now();
  Clock::time_point first;
  t.Run(150ms, [&] {
    first = Clock::now();
    t.Stop();
  });
  EXPECT_GE(first - begin, 150ms);
}

TEST(Ticker, StopFromAnotherThreadEndsTheWait) {
  Ticker t;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    t.Stop();
  });
  int runs = 0;
  t.Run(std::chrono::hours(1), [&] { ++runs; });
  stopper.join();
  EXPECT_EQ(runs, 0);
}

}  // namespace
