#include "ticker.h"

#include "platform/steady_wait.h"

void Ticker::Run(Clock::duration period, const std::function<void()>& work) {
  Clock::time_point tick = Clock::now() + period;
  while (SleepUntil(tick)) {
    work();
    const Clock::time_point now = Clock::now();
    tick += period;
    if (tick <= now) {
      // Ticks fell while the work ran: the first is held (tick stays in the past, so the
      // next round starts at once), the others are dropped.
      tick += ((now - tick) / period) * period;
    }
  }
}

void Ticker::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

bool Ticker::SleepUntil(Clock::time_point t) {
  std::unique_lock lock(mu_);
  platform::WaitUntil(cv_, lock, t, [&] { return stopped_; });
  return !stopped_;
}
