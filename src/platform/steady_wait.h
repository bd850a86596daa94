// Timed waits on a condition variable that run on the monotonic clock alone: a step of the
// wall clock (NTP after a long power cut, an operator setting the date) neither stretches
// nor cuts a wait short. On Linux the standard library already waits by CLOCK_MONOTONIC;
// on Windows the standard library turns a steady-clock deadline into a wall-clock one, so
// the wait there goes by a relative time-out, worked out again from the steady clock on
// every wake-up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {

using SteadyTime = std::chrono::steady_clock::time_point;

// Waits with `lock` held until notified (or woken spuriously) or until the steady clock
// reaches `deadline`; timeout only when the deadline has passed.
std::cv_status WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         SteadyTime deadline);

// Waits until `done()` holds or the deadline passes; the last value of done().
template <class Predicate>
bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, SteadyTime deadline,
               Predicate done) {
  while (!done()) {
    if (WaitUntil(cv, lock, deadline) == std::cv_status::timeout) return done();
  }
  return true;
}

template <class Predicate>
bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
             std::chrono::steady_clock::duration limit, Predicate done) {
  return WaitUntil(cv, lock, std::chrono::steady_clock::now() + limit, done);
}

}  // namespace platform
