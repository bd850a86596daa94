// The board's shared state: the station model behind one mutex, the clock, the counters
// of what came in and what was refused, and a wake-up for the pages' event streams.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "datagram.h"
#include "http_front.h"
#include "station_model.h"

namespace board {

// Wall-clock milliseconds since the Unix epoch (the times the API shows).
Ms WallClockMs();
// Milliseconds of the monotonic clock (ages, states, when to read): a step of the wall
// clock moves none of them.
Ms MonotonicMs();

struct Counters {
  std::atomic<uint64_t> rtdMessages{0};        // vesk:rtd:* notifications taken
  std::atomic<uint64_t> errMessages{0};        // vesk:err:* messages taken
  std::atomic<uint64_t> badErrMessages{0};     // vesk:err:* payloads that are no error map
  std::atomic<uint64_t> oversizedMessages{0};  // messages beyond the bulk bound, dropped unread
  std::atomic<uint64_t> otherMessages{0};      // other channels (not expected)
  std::atomic<uint64_t> redisConnects{0};      // subscriptions put in place
  std::atomic<uint64_t> redisReads{0};         // value reads of watched stations
  std::atomic<uint64_t> redisReadErrors{0};    // value reads that failed
  std::atomic<uint64_t> redisCommands{0};      // commands sent for value reads
  std::atomic<uint64_t> datagrams{0};          // datagrams taken
  std::array<std::atomic<uint64_t>, kRefusalCount> refusedDatagrams{};  // by reason
  std::atomic<uint64_t> refusedInputs{0};  // codes refused by the model (cap, form)
  std::atomic<int> openPages{0};           // event streams open now
  std::atomic<uint64_t> refusedPages{0};   // event streams refused (limit)
  std::atomic<uint64_t> httpRequests{0};
  std::atomic<uint64_t> loginFailures{0};
  std::atomic<uint64_t> loginRefusals{0};
  std::atomic<uint64_t> metricNamesSkipped{0};  // value names not UTF-8, left out of scrapes
  FrontCounters http;                           // the connection front's refusals and connections
};

class Board {
 public:
  using Clock = std::function<Ms()>;
  Board(Limits limits, bool redisConfigured, Clock clock = MonotonicMs, Clock wall = WallClockMs);

  // The monotonic time; the wall clock only labels what the board shows.
  Ms Now() const { return clock_(); }
  const Limits& limits() const { return limits_; }

  // Runs f(model) under the lock.
  template <class F>
  auto Update(F f) {
    std::lock_guard lk(mu_);
    model_.SetWallOffset(wall_() - clock_());
    return f(model_);
  }
  template <class F>
  auto Read(F f) {
    return Update(std::move(f));
  }
  // Sleeps for `limit`, or less when the board stops meanwhile.
  void Sleep(std::chrono::milliseconds limit);
  // Ends every sleep for good (the program is stopping).
  void Stop();
  bool stopping() const { return stopping_.load(); }

  Counters counters;

 private:
  const Limits limits_;
  const Clock clock_;
  const Clock wall_;
  std::mutex mu_;
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  Model model_;
  std::atomic<bool> stopping_{false};
};

}  // namespace board
