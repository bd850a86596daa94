#include <pthread.h>

#include <algorithm>
#include <ctime>

#include "platform/steady_wait.h"

namespace platform {

// mingw's libstdc++ has no clock-aware wait: it would add the time left to the wall clock
// and wait for that moment. winpthreads' relative wait takes the time left itself and
// waits on a Windows semaphore by milliseconds, which no change of the wall clock moves.
std::cv_status WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         SteadyTime deadline) {
  using namespace std::chrono;
  const auto left = deadline - steady_clock::now();
  if (left <= steady_clock::duration::zero()) return std::cv_status::timeout;
  // Whole milliseconds, rounded up (winpthreads cuts to milliseconds, and a wait cut short
  // would only come back here at once); a day at most per call, the caller's loop waits
  // again for the rest.
  const auto wait = ceil<milliseconds>(std::min<steady_clock::duration>(left, hours(24)));
  timespec rel{};
  rel.tv_sec = static_cast<time_t>(duration_cast<seconds>(wait).count());
  rel.tv_nsec = static_cast<long>(duration_cast<nanoseconds>(wait % seconds(1)).count());
  pthread_cond_timedwait_relative_np(cv.native_handle(), lock.mutex()->native_handle(), &rel);
  return steady_clock::now() >= deadline ? std::cv_status::timeout : std::cv_status::no_timeout;
}

}  // namespace platform
