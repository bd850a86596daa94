// Loopback listeners that misbehave on purpose: one that accepts connections and never
// answers (or closes each at once), one whose backlog is full so connection attempts go
// unanswered.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport {

class SilentServer {
 public:
  // accept=false: the kernel completes handshakes into the backlog, nobody accepts.
  // closeAtOnce: each accepted connection is closed straight away.
  // port 0: a free one.
  explicit SilentServer(bool accept, bool closeAtOnce = false, uint16_t port = 0);
  ~SilentServer();
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::vector<int> conns_;
  std::thread thread_;
};

// A listener with a backlog of 0 filled by connections nobody accepts: further SYNs are
// dropped and a dial waits until its time-out.
class FullBacklogListener {
 public:
  FullBacklogListener();
  ~FullBacklogListener();
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace testsupport
