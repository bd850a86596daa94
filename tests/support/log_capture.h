// Captures the service log for the lifetime of the object (restores standard error after).
#pragma once

#include <mutex>
#include <string>
#include <vector>

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages so far, each without its "time file:line: " prefix and its line break.
  std::vector<std::string> Messages() const;
  // Messages that begin with the prefix (say "RO:").
  std::vector<std::string> MessagesStartingWith(const std::string& prefix) const;
  void Clear();

  // The message part of one whole log line.
  static std::string StripPrefix(const std::string& line);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};
