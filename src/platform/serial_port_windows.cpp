// Serial port through kernel32's communication functions, with overlapped reads and
// writes (one manual-reset event per direction).
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/serial_port.h"
#include "platform/win_text.h"

namespace platform {
namespace {

// Errors after which the device is not coming back through this handle: the adapter was
// unplugged (drivers of USB converters report one of these, some the access refusal; Wine
// reports a vanished pseudo-terminal as a broken pipe), or the handle is no longer open.
bool MeansDeviceGone(DWORD err) {
  switch (err) {
    case ERROR_DEVICE_REMOVED:
    case ERROR_ACCESS_DENIED:
    case ERROR_BAD_COMMAND:
    case ERROR_GEN_FAILURE:
    case ERROR_OPERATION_ABORTED:
    case ERROR_NOT_READY:
    case ERROR_BROKEN_PIPE:
    case ERROR_INVALID_HANDLE:
    case ERROR_DEV_NOT_EXIST:
      return true;
    default:
      return false;
  }
}

Error SysError(DWORD err) {
  return Error{win::ErrorText(err), MeansDeviceGone(err)};
}

// The total read time-out in whole milliseconds, truncated, at least 1 and at most the
// largest count the driver takes.
DWORD ReadTimeoutMs(int64_t readTimeoutNs) {
  const int64_t ms = readTimeoutNs / 1000000;
  return static_cast<DWORD>(std::clamp<int64_t>(ms, 1, 0xFFFFFFFFLL));
}

class WindowsSerialPort final : public SerialPort {
 public:
  WindowsSerialPort(HANDLE h, HANDLE readEvent, HANDLE writeEvent)
      : h_(h), readEvent_(readEvent), writeEvent_(writeEvent) {}
  ~WindowsSerialPort() override { Close(); }

  IoResult Read(std::span<uint8_t> buf) override {
    const DWORD len = static_cast<DWORD>(std::min<size_t>(buf.size(), 0x7FFFFFFF));
    IoResult r = Transfer(readEvent_, [&](OVERLAPPED* ov, DWORD* n) {
      return ::ReadFile(h_, buf.data(), len, n, ov);
    });
    // The total time-out is no error: what arrived by then is the result. Wine's driver
    // reports it as ERROR_TIMEOUT, Windows' as success with a short count.
    if (r.err && timedOut_) r.err.reset();
    return r;
  }

  IoResult WriteAll(ByteView data) override {
    IoResult total;
    while (total.count < data.size()) {
      const DWORD len = static_cast<DWORD>(std::min<size_t>(data.size() - total.count, 0x7FFFFFFF));
      const uint8_t* from = data.data() + total.count;
      IoResult r = Transfer(
          writeEvent_, [&](OVERLAPPED* ov, DWORD* n) { return ::WriteFile(h_, from, len, n, ov); });
      total.count += r.count;
      if (r.err) {
        total.err = std::move(r.err);
        break;
      }
      if (r.count == 0) break;  // the driver took nothing without an error: do not spin
    }
    return total;
  }

  void Close() override {
    if (h_ == INVALID_HANDLE_VALUE) return;
    ::CloseHandle(h_);
    ::CloseHandle(readEvent_);
    ::CloseHandle(writeEvent_);
    h_ = INVALID_HANDLE_VALUE;
  }

  uintptr_t NativeHandle() const override { return reinterpret_cast<uintptr_t>(h_); }

 private:
  // One overlapped operation: the event reset, the call, and when it succeeded at once or
  // is pending, the wait for its completion with the count and the outcome.
  template <typename Start>
  IoResult Transfer(HANDLE event, Start start) {
    IoResult r;
    timedOut_ = false;
    if (h_ == INVALID_HANDLE_VALUE) {
      r.err = SysError(ERROR_INVALID_HANDLE);
      return r;
    }
    ::ResetEvent(event);
    OVERLAPPED ov;
    std::memset(&ov, 0, sizeof ov);
    ov.hEvent = event;
    DWORD n = 0;
    if (!start(&ov, &n)) {
      const DWORD err = ::GetLastError();
      if (err != ERROR_IO_PENDING) {
        r.count = n;
        r.err = SysError(err);
        timedOut_ = err == ERROR_TIMEOUT;
        return r;
      }
    }
    n = 0;
    if (!::GetOverlappedResult(h_, &ov, &n, TRUE)) {
      const DWORD err = ::GetLastError();
      r.err = SysError(err);
      timedOut_ = err == ERROR_TIMEOUT;
    }
    r.count = n;
    return r;
  }

  HANDLE h_;
  HANDLE readEvent_;
  HANDLE writeEvent_;
  bool timedOut_ = false;  // the last operation ended with ERROR_TIMEOUT
};

// Steps 3 to 6 of the open: line settings, queues, time-outs, event mask. Returns the
// failing step's system error, or 0.
DWORD Configure(HANDLE h, const SerialSettings& s) {
  DCB dcb;
  std::memset(&dcb, 0, sizeof dcb);
  dcb.DCBlength = sizeof dcb;  // 28
  dcb.BaudRate = static_cast<DWORD>(s.baud);
  dcb.fBinary = 1;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;   // DTR raised while open
  dcb.fRtsControl = RTS_CONTROL_DISABLE;  // RTS held low
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  if (!::SetCommState(h, &dcb)) return ::GetLastError();
  if (!::SetupComm(h, 64, 64)) return ::GetLastError();
  COMMTIMEOUTS t;
  std::memset(&t, 0, sizeof t);
  t.ReadTotalTimeoutConstant = ReadTimeoutMs(s.readTimeoutNs);  // no interval, no write time-out
  if (!::SetCommTimeouts(h, &t)) return ::GetLastError();
  if (!::SetCommMask(h, EV_RXCHAR)) return ::GetLastError();
  return 0;
}

}  // namespace

std::string DefaultSerialDevicePath(const std::string& name) {
  if (!name.empty() && name[0] != '\\') return "\\\\.\\" + name;
  return name;
}

OpenResult OpenSerialPort(const SerialSettings& settings) {
  OpenResult out;
  const std::wstring device = win::Widen(SerialDevicePath(settings.name));
  HANDLE h = ::CreateFileW(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    out.err = Error{win::ErrorText(::GetLastError())};
    return out;
  }
  DWORD err = Configure(h, settings);
  HANDLE readEvent = nullptr, writeEvent = nullptr;
  if (err == 0) {
    readEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!readEvent) err = ::GetLastError();
  }
  if (err == 0) {
    writeEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!writeEvent) {
      err = ::GetLastError();
      ::CloseHandle(readEvent);
    }
  }
  if (err != 0) {
    ::CloseHandle(h);
    out.err = Error{win::ErrorText(err)};  // an open failure, not a lost device
    return out;
  }
  out.port = std::make_unique<WindowsSerialPort>(h, readEvent, writeEvent);
  return out;
}

}  // namespace platform
