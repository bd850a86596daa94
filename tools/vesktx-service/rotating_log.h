// A log file rotated by size: name, name.1 (newest old one), ... name.<files-1>. Writes
// whole lines; a partial line waits for its end (or for Close). Standard C++ only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

#include "supervise.h"

namespace vsvc {

class RotatingLog {
 public:
  RotatingLog(std::filesystem::path file, LogLimits limits);
  ~RotatingLog();
  RotatingLog(const RotatingLog&) = delete;
  RotatingLog& operator=(const RotatingLog&) = delete;

  // Opens (appends to) the file, creating its folder. False and a reason when it cannot.
  bool Open(std::string* err);
  // Appends bytes as they come from the child; complete lines go to the file at once.
  // Safe to call from several threads.
  void Write(std::string_view bytes);
  // Writes one complete line (a line feed is added).
  void WriteLine(std::string_view line);
  // Writes a pending partial line and closes the file.
  void Close();

 private:
  void WriteWholeLines(std::string_view lines);  // lines ends with "\n"
  void RotateIfFull(std::uint64_t next);
  void Rotate();
  std::filesystem::path Numbered(int n) const;

  std::mutex mu_;
  std::filesystem::path file_;
  LogLimits limits_;
  std::ofstream out_;
  std::uint64_t size_ = 0;  // bytes in the current file
  std::string partial_;     // a line without its end yet
};

}  // namespace vsvc
