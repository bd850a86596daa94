// Waits for a condition that the system reaches on its own time (a reconnect, a cycle).
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Polls `ok` every 50 ms until it holds or `limit` has passed; the result of the last look.
template <class F>
bool Eventually(F ok, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ok();
}

}  // namespace testsupport
