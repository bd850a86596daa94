// Serial port on POSIX terminals (real UARTs, USB adapters and pseudo-terminals).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/serial_port.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// A write that the peer does not take for this long fails (a real line without flow
// control always takes bytes at line speed; only a stuck pseudo-terminal peer does not).
constexpr std::chrono::seconds kWriteStallLimit{5};

std::string SysText(int err) {
  return std::strerror(err);
}

// Errors after which the device is not coming back through this descriptor.
bool MeansDeviceGone(int err) {
  return err == EIO || err == ENXIO || err == ENODEV || err == EBADF;
}

Error SysError(const std::string& what, int err) {
  return Error{what + ": " + SysText(err), MeansDeviceGone(err)};
}

speed_t BaudConstant(int32_t baud, bool* ok) {
  struct Rate {
    int32_t baud;
    speed_t code;
  };
  static constexpr Rate kRates[] = {
      {50, B50},           {75, B75},           {110, B110},         {134, B134},
      {150, B150},         {200, B200},         {300, B300},         {600, B600},
      {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
      {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
      {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
      {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
      {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
      {3500000, B3500000}, {4000000, B4000000},
  };
  for (const Rate& r : kRates) {
    if (r.baud == baud) {
      *ok = true;
      return r.code;
    }
  }
  *ok = false;
  return B0;
}

// Remaining time until the deadline as a timespec for ppoll; zero when it has passed.
timespec Remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
  if (left.count() < 0) left = std::chrono::nanoseconds(0);
  timespec ts;
  ts.tv_sec = static_cast<time_t>(left.count() / 1000000000);
  ts.tv_nsec = static_cast<long>(left.count() % 1000000000);
  return ts;
}

class PosixSerialPort final : public SerialPort {
 public:
  PosixSerialPort(int fd, std::string device, std::chrono::nanoseconds timeout)
      : fd_(fd), device_(std::move(device)), timeout_(timeout) {}
  ~PosixSerialPort() override { Close(); }

  IoResult Read(std::span<uint8_t> buf) override {
    const Clock::time_point deadline = Clock::now() + timeout_;
    IoResult r;
    bool hungUp = false;  // poll reported a hang-up: the next empty read ends it
    while (r.count < buf.size()) {
      if (fd_ < 0) return Fail(r, SysError("read " + device_, EBADF));
      ssize_t n = ::read(fd_, buf.data() + r.count, buf.size() - r.count);
      if (n > 0) {
        r.count += static_cast<size_t>(n);
        continue;
      }
      if (n == 0) return Fail(r, HangUp());  // a terminal only reads 0 once the peer is gone
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return Fail(r, SysError("read " + device_, errno));
      if (hungUp) return Fail(r, HangUp());
      if (Clock::now() >= deadline) break;
      pollfd p{fd_, POLLIN, 0};
      timespec left = Remaining(deadline);
      int pr = ::ppoll(&p, 1, &left, nullptr);
      if (pr < 0 && errno != EINTR) return Fail(r, SysError("poll " + device_, errno));
      if (pr > 0 && (p.revents & POLLNVAL)) return Fail(r, SysError("poll " + device_, EBADF));
      if (pr > 0 && (p.revents & (POLLHUP | POLLERR))) hungUp = true;  // read what is left first
    }
    return r;
  }

  IoResult WriteAll(ByteView data) override {
    IoResult r;
    Clock::time_point stallDeadline = Clock::now() + kWriteStallLimit;
    while (r.count < data.size()) {
      if (fd_ < 0) return Fail(r, SysError("write " + device_, EBADF));
      ssize_t n = ::write(fd_, data.data() + r.count, data.size() - r.count);
      if (n > 0) {
        r.count += static_cast<size_t>(n);
        stallDeadline = Clock::now() + kWriteStallLimit;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return Fail(r, SysError("write " + device_, errno));
      }
      if (Clock::now() >= stallDeadline) {
        return Fail(r, Error{"write " + device_ + ": the line takes no data", false});
      }
      pollfd p{fd_, POLLOUT, 0};
      timespec left = Remaining(stallDeadline);
      int pr = ::ppoll(&p, 1, &left, nullptr);
      if (pr < 0 && errno != EINTR) return Fail(r, SysError("poll " + device_, errno));
      if (pr > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) && !(p.revents & POLLOUT)) {
        return Fail(r, HangUp());
      }
    }
    return r;
  }

  uintptr_t NativeHandle() const override { return static_cast<uintptr_t>(fd_); }

  void Close() override {
    if (fd_ < 0) return;
    ::ioctl(fd_, TIOCNXCL);  // leave no exclusive flag behind on a terminal that stays
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  static IoResult Fail(IoResult r, Error e) {
    r.err = std::move(e);
    return r;
  }
  Error HangUp() const { return Error{"read " + device_ + ": hang-up, the device is gone", true}; }

  int fd_;
  std::string device_;
  std::chrono::nanoseconds timeout_;
};

// Raw 8N1, no flow control, receiver on, modem lines ignored; reads never block
// (O_NONBLOCK: the port's own read loop does the waiting).
MaybeError ApplyLineSettings(int fd, const std::string& device, speed_t speed) {
  termios tio;
  if (::tcgetattr(fd, &tio) != 0) return SysError("tcgetattr " + device, errno);
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | ISTRIP);
  // VMIN 1 with O_NONBLOCK: a quiet line reads EAGAIN, so a read of 0 bytes can only
  // mean a hang-up (with VMIN 0 a quiet line would read 0 as well).
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0) {
    return SysError("cfsetspeed " + device, errno);
  }
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return SysError("tcsetattr " + device, errno);
  return std::nullopt;
}

// DTR raised, RTS low. A pseudo-terminal has no modem lines and refuses with ENOTTY:
// that refusal alone is accepted.
MaybeError SetModemLines(int fd, const std::string& device) {
  int dtr = TIOCM_DTR;
  int rts = TIOCM_RTS;
  if (::ioctl(fd, TIOCMBIS, &dtr) != 0 && errno != ENOTTY) {
    return SysError("TIOCMBIS " + device, errno);
  }
  if (::ioctl(fd, TIOCMBIC, &rts) != 0 && errno != ENOTTY) {
    return SysError("TIOCMBIC " + device, errno);
  }
  return std::nullopt;
}

// Gives up exclusive access taken by Configure before the descriptor is closed.
Error Undo(int fd, Error e) {
  ::ioctl(fd, TIOCNXCL);
  ::flock(fd, LOCK_UN);
  return e;
}

MaybeError Configure(int fd, const std::string& device, speed_t speed) {
  // The lock first: a refused lock must not touch the holder's exclusive flag.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) return Error{"open " + device + ": port in use by another program"};
    return SysError("flock " + device, err);
  }
  if (::ioctl(fd, TIOCEXCL) != 0) {
    int err = errno;
    ::flock(fd, LOCK_UN);
    return SysError("TIOCEXCL " + device, err);
  }
  if (auto e = ApplyLineSettings(fd, device, speed)) return Undo(fd, std::move(*e));
  if (auto e = SetModemLines(fd, device)) return Undo(fd, std::move(*e));
  return std::nullopt;
}

}  // namespace

std::string DefaultSerialDevicePath(const std::string& name) {
  if (!name.empty() && name[0] == '/') return name;
  if (name.size() > 3 && std::tolower(static_cast<unsigned char>(name[0])) == 'c' &&
      std::tolower(static_cast<unsigned char>(name[1])) == 'o' &&
      std::tolower(static_cast<unsigned char>(name[2])) == 'm' && name.size() <= 8 &&
      std::all_of(name.begin() + 3, name.end(),
                  [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    long n = std::stol(name.substr(3));
    if (n >= 1) return "/dev/ttyS" + std::to_string(n - 1);
  }
  return "/dev/" + name;
}

OpenResult OpenSerialPort(const SerialSettings& settings) {
  OpenResult out;
  const std::string device = SerialDevicePath(settings.name);
  bool baudOk = false;
  speed_t speed = BaudConstant(settings.baud, &baudOk);
  if (!baudOk) {
    out.err = Error{"unsupported baud rate " + std::to_string(settings.baud)};
    return out;
  }
  int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    out.err = Error{"open " + device + ": " + SysText(errno)};
    return out;
  }
  if (auto e = Configure(fd, device, speed)) {
    ::close(fd);
    e->deviceGone = false;  // an open failure is reported as such, not as a lost device
    out.err = std::move(e);
    return out;
  }
  // Whole milliseconds, at least one, as the port drivers of other platforms count them.
  int64_t ms = std::max<int64_t>(1, settings.readTimeoutNs / 1000000);
  out.port = std::make_unique<PosixSerialPort>(fd, device, std::chrono::milliseconds(ms));
  return out;
}

}  // namespace platform
