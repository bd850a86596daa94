// SIGTERM (systemd) and SIGINT (Ctrl-C) for the Linux tools: while an object lives, either
// signal calls its function once, on a thread of its own, so that the program's main
// thread (blocked serving) ends in order.
#pragma once

#include <functional>
#include <memory>

namespace httplib {
class Server;
}

namespace tools {

class StopOnSignals {
 public:
  explicit StopOnSignals(std::function<void()> stop);
  ~StopOnSignals();  // no more calls after it; the thread is joined
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Serves (a bound server) until SIGTERM or SIGINT. A signal that comes before the server
// runs is applied once it does, never lost; returns when the server has ended.
void ServeUntilSignal(httplib::Server& server);

}  // namespace tools
