#include "log.h"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "platform/platform.h"

namespace vlog {
namespace {

std::mutex& SinkMutex() {
  static std::mutex m;
  return m;
}

Sink& CurrentSink() {
  static Sink sink;
  return sink;
}

std::string_view BaseName(const char* file) {
  std::string_view f = file ? file : "";
  auto slash = f.find_last_of("/\\");
  return slash == std::string_view::npos ? f : f.substr(slash + 1);
}

}  // namespace

void SetSink(Sink sink) {
  std::lock_guard lock(SinkMutex());
  CurrentSink() = std::move(sink);
}

std::string JoinList(const std::vector<std::string>& operands) {
  std::string out;
  for (size_t i = 0; i < operands.size(); ++i) {
    if (i) out += ' ';
    out += operands[i];
  }
  return out;
}

void Write(const char* file, int line, std::string_view msg) {
  auto now = std::chrono::system_clock::now();
  platform::LocalTime t = platform::ToLocalTime(now);
  std::string text = fmt::format("{:02}:{:02}:{:02}.{:06} {}:{}: ", t.hour, t.minute, t.second,
                                 t.microsecond, BaseName(file), line);
  text.append(msg);
  if (text.empty() || text.back() != '\n') text.push_back('\n');

  std::lock_guard lock(SinkMutex());
  if (CurrentSink()) {
    CurrentSink()(text);
    return;
  }
  platform::WriteStderr(text);
}

}  // namespace vlog
