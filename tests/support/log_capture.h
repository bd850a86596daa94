// Captures the service log while it lives (standard error is restored afterwards).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log.h"

namespace testsupport {

class LogCapture {
 public:
  LogCapture() {
    vlog::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.push_back(StripPrefix(line));
    });
  }
  ~LogCapture() { vlog::SetSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages so far, each without its "time file:line: " prefix and its line break.
  std::vector<std::string> Messages() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // Messages that begin with the prefix (say "RO:").
  std::vector<std::string> MessagesStartingWith(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& m : Messages()) {
      if (m.starts_with(prefix)) out.push_back(m);
    }
    return out;
  }

  bool Has(std::string_view message) const {
    for (const std::string& l : Messages()) {
      if (l == message) return true;
    }
    return false;
  }

  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

  // "HH:MM:SS.uuuuuu file:line: message\n" -> "message".
  static std::string StripPrefix(std::string_view line) {
    constexpr size_t kTimeLength = 16;  // "HH:MM:SS.uuuuuu "
    size_t sep = line.find(": ", kTimeLength);
    std::string_view msg = sep == std::string_view::npos ? line : line.substr(sep + 2);
    if (msg.ends_with('\n')) msg.remove_suffix(1);
    return std::string(msg);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace testsupport

using testsupport::LogCapture;
