// Where the simulator plays: a serial device, or a new pseudo-terminal (Linux only).
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "bytes.h"
#include "platform/serial_port.h"

// Reads wait at most the time-out, writes go whole.
class Line {
 public:
  virtual ~Line() = default;
  virtual platform::IoResult Read(std::span<uint8_t> buf, std::chrono::nanoseconds timeout) = 0;
  virtual platform::IoResult Write(ByteView data) = 0;
};

// A new pseudo-terminal pair whose slave side *path names; nullptr and the reason in *err
// where the platform has none.
std::unique_ptr<Line> CreatePtyLine(std::string* path, std::string* err);
