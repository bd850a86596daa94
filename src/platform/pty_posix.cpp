/*
 * Implements the pseudo-terminal pair on POSIX. Create opens a non-blocking master, unlocks it,
 * opens the slave by its name and sets the slave raw. Read waits with ppoll and then reads once.
 * Write loops until every byte is taken, waiting on POLLOUT while the slave's input is full. Read
 * and Write both check for the -1 that Close leaves.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "platform/pty.h"

namespace platform {

std::unique_ptr<PtyMaster> PtyMaster::Create(std::string* err) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master < 0) {
    *err = std::string("posix_openpt: ") + std::strerror(errno);
    return nullptr;
  }
  char name[128] = {0};
  // grantpt and unlockpt must succeed before the slave can be opened; ptsname_r fills name with
  // the slave's path.
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
      ::ptsname_r(master, name, sizeof name) != 0) {
    *err = std::string("pty setup: ") + std::strerror(errno);
    ::close(master);
    return nullptr;
  }
  int slave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slave < 0) {
    *err = std::string("open ") + name + ": " + std::strerror(errno);
    ::close(master);
    return nullptr;
  }
  // Raw from the start: no echo of what the master writes, no line editing.
  termios tio;
  if (::tcgetattr(slave, &tio) == 0) {
    ::cfmakeraw(&tio);
    ::tcsetattr(slave, TCSANOW, &tio);
  }
  return std::unique_ptr<PtyMaster>(new PtyMaster(master, slave, name));
}

PtyMaster::~PtyMaster() {
  Close();
}

void PtyMaster::Close() {
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
  // Setting both descriptors to -1 makes a second call do nothing, and makes Read and Write report
  // "pty closed".
  master_ = slave_ = -1;
}

IoResult PtyMaster::Read(std::span<uint8_t> buf, std::chrono::nanoseconds timeout) {
  IoResult r;
  if (master_ < 0) {
    r.err = Error{"pty closed", true};
    return r;
  }
  pollfd p{master_, POLLIN, 0};
  // The time-out splits into seconds and nanoseconds; for example, 1500000000 ns gives tv_sec 1
  // and tv_nsec 500000000.
  timespec ts{static_cast<time_t>(timeout.count() / 1000000000),
              static_cast<long>(timeout.count() % 1000000000)};
  int pr = ::ppoll(&p, 1, &ts, nullptr);
  // A time-out (0) or a failed ppoll returns an empty result with no error.
  if (pr <= 0) return r;
  ssize_t n = ::read(master_, buf.data(), buf.size());
  if (n > 0) r.count = static_cast<size_t>(n);
  if (n < 0 && errno != EAGAIN && errno != EINTR) {
    r.err = Error{std::string("read pty: ") + std::strerror(errno), true};
  }
  return r;
}

IoResult PtyMaster::Write(ByteView data) {
  IoResult r;
  int stalls = 0;  // 100 ms waits without progress; a serial side that takes nothing for 5 s
  while (r.count < data.size()) {
    if (master_ < 0) {
      r.err = Error{"pty closed", true};
      return r;
    }
    ssize_t n = ::write(master_, data.data() + r.count, data.size() - r.count);
    if (n > 0) {
      r.count += static_cast<size_t>(n);
      stalls = 0;
      continue;
    }
    // Each stall waits up to 100 ms for room. After 50 stalls in a row, about 5 s, the write fails
    // with deviceGone false.
    if (n < 0 && (errno == EAGAIN || errno == EINTR) && ++stalls <= 50) {
      pollfd p{master_, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    r.err = Error{std::string("write pty: ") + std::strerror(errno), false};
    return r;
  }
  return r;
}

}  // namespace platform
