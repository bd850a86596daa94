// The serial port as the link sees it: opened exclusively with fixed line settings
// (8 data bits, no parity, 1 stop bit, no flow control, DTR on, RTS off), read with a
// total time-out counted from the start of each read, written whole, closed.
// One implementation file per platform (serial_port_posix.cpp, serial_port_windows.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "bytes.h"
#include "error.h"

namespace platform {

struct SerialSettings {
  std::string name;           // as configured (COM3, ttyUSB0, /dev/ttyS0 ...)
  int32_t baud = 9600;        // bit/s; only the standard rates are accepted
  int64_t readTimeoutNs = 0;  // total read time-out; below 1 ms counts as 1 ms
};

struct IoResult {
  size_t count = 0;  // bytes transferred before the outcome
  MaybeError err;    // deviceGone is set when the device itself has vanished
};

class SerialPort {
 public:
  virtual ~SerialPort() = default;

  // Returns as soon as buf is full or the read time-out has run out since the call
  // began. At the time-out: what has arrived (possibly nothing) and no error.
  // A pause between bytes does not end the read.
  virtual IoResult Read(std::span<uint8_t> buf) = 0;

  // Writes all bytes (there is no write time-out on a real line; a peer that accepts
  // nothing for several seconds ends the write with an error).
  virtual IoResult WriteAll(ByteView data) = 0;

  // Releases the device; further reads and writes fail. Safe to call twice.
  virtual void Close() = 0;

  // The system's handle of the open device (a descriptor on POSIX, a HANDLE on Windows),
  // for tests that read the settings back; not for I/O beside the port.
  virtual uintptr_t NativeHandle() const = 0;
};

struct OpenResult {
  std::unique_ptr<SerialPort> port;  // set on success
  MaybeError err;                    // the system's error text on failure
};

// Opens the device that the name stands for (see SerialDevicePath) with the settings.
OpenResult OpenSerialPort(const SerialSettings& settings);

// The device a configured port name stands for on this platform. On Linux: "COMn"
// (any letter case, n >= 1) is /dev/ttyS(n-1), a name beginning with "/" is used
// unchanged, any other name X is /dev/X. On Windows: a name that is not empty and does
// not begin with a backslash gets the device-namespace prefix \\.\ (COM12 is
// \\.\COM12); any other name (\\.\COM12, a full device path) is used unchanged.
std::string DefaultSerialDevicePath(const std::string& name);

// The mapping in force: the default one unless a test has put another in place.
std::string SerialDevicePath(const std::string& name);

// Replaces the name-to-device mapping (tests map COM1..COM20 to pseudo-terminals);
// an empty function restores the default. Set it before the link is used.
using SerialDeviceMapper = std::function<std::string(const std::string& name)>;
void SetSerialDeviceMapper(SerialDeviceMapper mapper);

}  // namespace platform
