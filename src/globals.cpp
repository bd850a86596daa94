/*
 * Holds the process identity, set once by InitProcess, and the latest real-time Record, which is
 * swapped atomically so readers get a whole snapshot.
 */
#include "globals.h"

#include <atomic>

#include <fmt/format.h>

#include "platform/platform.h"

std::chrono::system_clock::time_point start_time;
std::string exe_path;
std::string exe_base;
std::string fzdm;

namespace {
// Starts with a default Record, so a load before the first store does not yield null.
std::atomic<std::shared_ptr<const Record>> g_rtd{std::make_shared<const Record>()};
}

std::string DateTimeText(std::chrono::system_clock::time_point tp) {
  platform::LocalTime t = platform::ToLocalTime(tp);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour,
                     t.minute, t.second);
}

FileParts FilenameSplit(const std::string& file) {
  // Example: "/opt/vesktx-A01.exe" gives dir "/opt/", base "vesktx-A01" and ext ".exe"; a name
  // without a dot has an empty ext.
  FileParts p;
  size_t slash = file.find_last_of(platform::PathSeparators());
  std::string last = slash == std::string::npos ? file : file.substr(slash + 1);
  p.dir = slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
  size_t dot = last.rfind('.');
  p.ext = dot == std::string::npos ? std::string() : last.substr(dot);
  p.base = last.substr(0, last.size() - p.ext.size());
  return p;
}

std::string StationCodeFrom(const std::string& base, const std::string& hostName) {
  size_t dash = base.find('-');
  // The text after the first dash is the code, e.g. "vesktx-A01" gives "A01" and "a-b-c" gives
  // "b-c". A base without a dash, or starting with one, falls back to the host name.
  if (dash != std::string::npos && dash >= 1) return base.substr(dash + 1);
  return hostName;
}

void InitProcess() {
  start_time = std::chrono::system_clock::now();
  exe_path = platform::ExecutablePath();
  // exe_path must be set first, because exe_base and then fzdm are derived from it.
  exe_base = FilenameSplit(exe_path).base;
  fzdm = StationCodeFrom(exe_base, platform::HostName());
}

std::shared_ptr<const Record> LoadRtd() {
  return g_rtd.load();
}
void StoreRtd(std::shared_ptr<const Record> rec) {
  g_rtd.store(std::move(rec));
}
