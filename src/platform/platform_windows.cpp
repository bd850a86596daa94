#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "platform/win_text.h"

namespace platform {
namespace {

// One lock per standard stream: a whole text goes out before another writer's text.
std::mutex& StreamMutex(DWORD which) {
  static std::mutex out, err;
  return which == STD_ERROR_HANDLE ? err : out;
}

bool WriteAllToFile(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 20));
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr) || written == 0) return false;
    data.remove_prefix(written);
  }
  return true;
}

// A console shows UTF-16 correctly whatever its code page; a file or pipe gets the UTF-8
// bytes unchanged, as on Linux.
void WriteStd(DWORD which, std::string_view text) {
  std::lock_guard lock(StreamMutex(which));
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (::GetConsoleMode(h, &mode)) {
    std::wstring wide = win::Widen(text);
    std::wstring_view rest(wide);
    while (!rest.empty()) {
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(rest.size(), 8192));
      DWORD written = 0;
      if (!::WriteConsoleW(h, rest.data(), chunk, &written, nullptr) || written == 0) return;
      rest.remove_prefix(written);
    }
    return;
  }
  WriteAllToFile(h, text);
}

// Ctrl+C, Ctrl+Break, closing the window, log-off and shut-down: the process ends at once
// with the code Windows gives a process ended by Ctrl+C.
BOOL WINAPI OnConsoleControl(DWORD) {
  ::TerminateProcess(::GetCurrentProcess(), 0xC000013A);
  return TRUE;
}

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kUnixEpochIn100ns = 116444736000000000LL;

}  // namespace

std::string ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {  // n == size means cut short: try again with more room
      buf.resize(n);
      return win::Narrow(buf);
    }
    if (buf.size() >= 32768 * 2) return {};  // beyond the longest path Windows has
    buf.resize(buf.size() * 2);
  }
}

std::string HostName() {
  wchar_t buf[256] = {};
  DWORD n = static_cast<DWORD>(std::size(buf));
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return {};
  return win::Narrow(std::wstring_view(buf, n));
}

LocalTime ToLocalTime(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  const int64_t us = duration_cast<microseconds>(tp.time_since_epoch()).count();
  int64_t secs = us / 1000000;
  int64_t micro = us % 1000000;
  if (micro < 0) {
    micro += 1000000;
    --secs;
  }
  const int64_t ticks = secs * 10000000 + kUnixEpochIn100ns;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  SYSTEMTIME utc{}, local{};
  LocalTime t;
  if (!::FileTimeToSystemTime(&ft, &utc)) return t;
  if (!::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
  t.year = local.wYear;
  t.month = local.wMonth;
  t.day = local.wDay;
  t.hour = local.wHour;
  t.minute = local.wMinute;
  t.second = local.wSecond;
  t.microsecond = static_cast<int>(micro);
  return t;
}

void WriteStderr(std::string_view text) {
  WriteStd(STD_ERROR_HANDLE, text);
}
void WriteStdout(std::string_view text) {
  WriteStd(STD_OUTPUT_HANDLE, text);
}

void DefaultStopSignals() {
  // A parent may have started the process with Ctrl+C ignored (a new process group):
  // take Ctrl+C back, then end at once on every console event.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

void PrepareConsole() {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (in == nullptr || in == INVALID_HANDLE_VALUE || !::GetConsoleMode(in, &mode)) return;
  // ENABLE_EXTENDED_FLAGS makes the change of the QuickEdit flag take effect.
  ::SetConsoleMode(in,
                   (mode & ~static_cast<DWORD>(ENABLE_QUICK_EDIT_MODE)) | ENABLE_EXTENDED_FLAGS);
}

void ReturnLargeBlocksToSystem(size_t) {}

std::string_view PathSeparators() {
  return "\\/";
}

std::optional<FileReaders> ReadersOf(const std::string&) {
  return std::nullopt;
}

bool FileExists(const std::string& path) {
  return ::GetFileAttributesW(win::Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool ReadWholeFile(const std::string& path, std::string* data, std::string* err) {
  HANDLE h = ::CreateFileW(win::Widen(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *err = win::ErrorText(::GetLastError());
    return false;
  }
  data->clear();
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      *err = win::ErrorText(::GetLastError());
      ::CloseHandle(h);
      return false;
    }
    if (n == 0) break;
    data->append(buf, n);
  }
  ::CloseHandle(h);
  return true;
}

bool WriteWholeFile(const std::string& path, std::string_view data, std::string* err) {
  HANDLE h = ::CreateFileW(win::Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *err = win::ErrorText(::GetLastError());
    return false;
  }
  bool ok = WriteAllToFile(h, data);
  if (!ok) *err = win::ErrorText(::GetLastError());
  if (!::CloseHandle(h) && ok) {
    *err = win::ErrorText(::GetLastError());
    ok = false;
  }
  return ok;
}

std::string MakePrivateFolder(std::string_view, std::string* err) {
  *err = "not available on Windows";  // only the Linux board uses it
  return "";
}

}  // namespace platform
