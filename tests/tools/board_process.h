// The real vesktx-board, started on free loopback ports (HTTP and UDP) for a test and
// stopped in order at the end: it must end with status 0, log that it stopped, and (in a
// sanitizer build) have found nothing to report.
#pragma once

#include <httplib.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "support/background_process.h"
#include "support/run_process.h"

namespace testsupport {

// The built board program.
std::string BoardProgram();

class BoardProcess {
 public:
  struct Options {
    std::string redisUrl;  // empty: no Redis
    bool udp = true;
    std::vector<std::string> extra;
    bool tls = false;
    std::vector<std::string> wrapper;  // a command the board runs under (env ...)
  };
  static Options With(std::string url, std::vector<std::string> extra = {}, bool tls = false) {
    return Options{std::move(url), true, std::move(extra), tls, {}};
  }

  explicit BoardProcess(Options o);
  ~BoardProcess();
  BoardProcess(const BoardProcess&) = delete;
  BoardProcess& operator=(const BoardProcess&) = delete;

  httplib::Client Http() const;
  // The JSON answer of a GET that must answer 200 (a test failure otherwise, and null).
  nlohmann::json Get(const std::string& path) const;
  // Any answer of a GET: its status (0 when none came) and its body as JSON (discarded
  // when it is not JSON).
  std::pair<int, nlohmann::json> Answer(const std::string& path) const;
  // One datagram to the board's UDP port.
  void Send(const std::string& datagram) const;
  std::string Log() const;
  BackgroundProcess& proc() { return *proc_; }
  int port() const { return port_; }

 private:
  Options opt_;
  TempDir dir_;
  uint16_t port_, udpPort_;
  std::unique_ptr<BackgroundProcess> proc_;
};

}  // namespace testsupport
