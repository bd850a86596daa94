#include "platform/steady_wait.h"

namespace platform {

// libstdc++ on Linux waits on a steady-clock deadline with pthread_cond_clockwait and
// CLOCK_MONOTONIC.
std::cv_status WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         SteadyTime deadline) {
  return cv.wait_until(lock, deadline);
}

}  // namespace platform
