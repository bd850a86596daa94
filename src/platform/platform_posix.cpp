/*
 * POSIX implementation of the platform layer, made of plain system calls for files, the standard
 * streams, local time, signals and temporary folders. WriteAll is the one write loop behind both
 * standard-stream writes and WriteWholeFile. It repeats calls through interruptions and short
 * writes until every byte is out or a call fails. PrepareConsole does nothing here, and
 * ReturnLargeBlocksToSystem sets glibc's mmap threshold.
 */
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/platform.h"

namespace platform {
namespace {

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A short write drops only the bytes written; the next pass writes the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string ExecutablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0) return {};
  // readlink writes no terminating null, so the length comes from n alone.
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::string HostName() {
  char buf[256] = {};
  // Passing one byte less than the zeroed buffer keeps a null at its end, also when the name is
  // cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

LocalTime ToLocalTime(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(tp.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(us / 1000000);
  long micro = static_cast<long>(us % 1000000);
  // Division truncates toward zero, so a time before the epoch gives a negative remainder. For
  // example, us = -1500000 gives secs -1 and micro -500000, which becomes secs -2 and micro
  // 500000.
  if (micro < 0) {
    micro += 1000000;
    --secs;
  }
  struct tm tmv {};
  ::localtime_r(&secs, &tmv);
  LocalTime t;
  t.year = tmv.tm_year + 1900;
  t.month = tmv.tm_mon + 1;
  t.day = tmv.tm_mday;
  t.hour = tmv.tm_hour;
  t.minute = tmv.tm_min;
  t.second = tmv.tm_sec;
  t.microsecond = static_cast<int>(micro);
  return t;
}

void WriteStderr(std::string_view text) {
  WriteAll(STDERR_FILENO, text);
}
void WriteStdout(std::string_view text) {
  WriteAll(STDOUT_FILENO, text);
}

// SIG_DFL undoes an inherited ignore. Unblocking undoes an inherited block in this thread's mask,
// which threads created later inherit.
void DefaultStopSignals() {
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  ::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
}

void PrepareConsole() {}

void ReturnLargeBlocksToSystem(size_t bytes) {
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes));
}

std::string_view PathSeparators() {
  return "/";
}

std::optional<FileReaders> ReadersOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileReaders{(st.st_mode & S_IRGRP) != 0, (st.st_mode & S_IROTH) != 0, st.st_uid == 0};
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool ReadWholeFile(const std::string& path, std::string* data, std::string* err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = std::strerror(errno);
    return false;
  }
  data->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    data->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

bool WriteWholeFile(const std::string& path, std::string_view data, std::string* err) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    *err = std::strerror(errno);
    return false;
  }
  bool ok = WriteAll(fd, data);
  // The error text is read before close can change errno.
  if (!ok) *err = std::strerror(errno);
  // A close failure is reported only when the write succeeded, so the first error's text is the
  // one kept.
  if (::close(fd) != 0 && ok) {
    *err = std::strerror(errno);
    ok = false;
  }
  return ok;
}

std::string MakePrivateFolder(std::string_view prefix, std::string* err) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = tmp && *tmp ? tmp : "/tmp";
  // mkdtemp replaces the six X's in place, so pattern becomes the folder's path.
  pattern.append("/").append(prefix).append("XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) {  // made with mode 0700
    *err = std::strerror(errno);
    return "";
  }
  return pattern;
}

}  // namespace platform
