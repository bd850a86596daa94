/*
 * Routes the log sink into lines_ under mu_ while the object lives and strips each line's prefix
 * when Messages reads them. The sink lambda holds this, so the destructor must clear it.
 */
#include "support/log_capture.h"

#include "log.h"

LogCapture::LogCapture() {
  vlog::SetSink([this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() {
  vlog::SetSink(nullptr);
}

// "12:00:00.000001 a.cc:7: hi\n": the first blank ends the time, the next ": " ends the location,
// leaving "hi"; without them the whole line is kept.
std::string LogCapture::StripPrefix(const std::string& line) {
  size_t blank = line.find(' ');  // after the time of day
  size_t colon = blank == std::string::npos ? std::string::npos : line.find(": ", blank);
  std::string msg = colon == std::string::npos ? line : line.substr(colon + 2);
  if (!msg.empty() && msg.back() == '\n') msg.pop_back();
  return msg;
}

std::vector<std::string> LogCapture::Messages() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& l : lines_) out.push_back(StripPrefix(l));
  return out;
}

std::vector<std::string> LogCapture::MessagesStartingWith(const std::string& prefix) const {
  std::vector<std::string> out;
  for (auto& m : Messages())
    if (m.rfind(prefix, 0) == 0) out.push_back(m);
  return out;
}

void LogCapture::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}
