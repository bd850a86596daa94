// A fixed-rate schedule in the manner of a periodic timer: ticks fall at start + k*period.
// Work that overruns holds one tick (run at once when the work ends) and drops the rest.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  // Calls work at every tick from now + period on, until Stop(); returns only then.
  void Run(Clock::duration period, const std::function<void()>& work);

  // Ends Run() after the work in progress; any thread may call it.
  void Stop();

 private:
  // Sleeps until t or Stop(); false when stopped.
  bool SleepUntil(Clock::time_point t);

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};
