// A pseudo-terminal pair that stands in for a serial line: the serial side opens the
// slave path like any port, the master side plays the device (the controller simulator,
// tests). The master also holds the slave open, so that the serial side may close and
// re-open its port without the master seeing a hang-up.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "bytes.h"
#include "platform/serial_port.h"

namespace platform {

class PtyMaster {
 public:
  // A new pair with the slave in raw mode; on failure nullptr and the error text in *err.
  static std::unique_ptr<PtyMaster> Create(std::string* err);
  ~PtyMaster();
  PtyMaster(const PtyMaster&) = delete;
  PtyMaster& operator=(const PtyMaster&) = delete;

  const std::string& SlavePath() const { return slavePath_; }

  // Waits up to timeout for input and returns what has arrived (at least one byte unless
  // the time-out ran out first); the error tells that the pair is closed.
  IoResult Read(std::span<uint8_t> buf, std::chrono::nanoseconds timeout);

  // Writes all bytes to the serial side's input.
  IoResult Write(ByteView data);

  // Closes both descriptors: the serial side then sees a hang-up. Safe to call twice.
  void Close();

 private:
  PtyMaster(int master, int slave, std::string path)
      : master_(master), slave_(slave), slavePath_(std::move(path)) {}
  int master_;
  int slave_;
  std::string slavePath_;
};

}  // namespace platform
