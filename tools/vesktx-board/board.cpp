/*
 * Reads the two clocks, and lets threads sleep until a time limit passes or the board stops.
 */
#include "board.h"

namespace board {

Ms WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Ms MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Members start in declaration order, so clock_ is set before the model reads its first time from
// it.
Board::Board(Limits limits, bool redisConfigured, Clock clock, Clock wall)
    : limits_(limits),
      clock_(std::move(clock)),
      wall_(std::move(wall)),
      model_(limits, clock_(), redisConfigured) {}

void Board::Sleep(std::chrono::milliseconds limit) {
  std::unique_lock lk(stopMu_);
  // The predicate is checked before waiting, so a Sleep that begins after Stop returns at once.
  stopCv_.wait_for(lk, limit, [&] { return stopping_.load(); });
}

void Board::Stop() {
  {
    // Setting the flag under stopMu_ keeps a sleeper from missing the wake-up between its check
    // and its wait.
    std::lock_guard lk(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
}

}  // namespace board
