// Keeps the limits in force and reads the limits file again whenever its content changes
// (polled: an editor's save by rename, a copy over it, a configuration tool all look the
// same). A wrong file is refused with its line and reason, logged once, and the limits of
// the last good file stay in force.
#pragma once

#include <mutex>
#include <string>

#include "limits_metrics.h"

namespace limits {

class Watcher {
 public:
  explicit Watcher(std::string path) : path_(std::move(path)) {}

  // Reads the file; when its content differs from the last one read, parses it and takes
  // it or refuses it. nowUnixSeconds stamps a taken file. True when a file was taken.
  bool Poll(double nowUnixSeconds);

  State Snapshot() const;
  std::string Metrics() const;

 private:
  std::string path_;
  mutable std::mutex mutex_;
  State state_;
  std::string lastText_;  // the content last parsed (taken or refused)
  bool read_ = false;     // whether any content was parsed yet
};

// The file's content, or nothing when it cannot be read or is larger than the bound.
bool ReadLimitsFile(const std::string& path, std::string* text, std::string* reason);

}  // namespace limits
