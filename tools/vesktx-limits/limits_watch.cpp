/*
 * Reads the limits file up to a size bound and passes content that has changed through Parse into
 * the Watcher's State. Poll updates state_ under the mutex, and Snapshot and Metrics read it under
 * the same mutex. lastText_ and read_ are used only by Poll, outside the lock, so Poll must not
 * run on two threads at once.
 */
#include "limits_watch.h"

#include <fstream>
#include <iterator>

#include "log.h"

namespace limits {

bool ReadLimitsFile(const std::string& path, std::string* text, std::string* reason) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *reason = "cannot read " + path;
    return false;
  }
  text->clear();
  char buf[8192];
  // The final short read fails but still sets gcount, so its bytes are appended; the loop ends
  // once gcount is 0.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text->append(buf, static_cast<size_t>(in.gcount()));
    // Checked after each chunk: exactly kMaxFileBytes passes, one byte more is refused.
    if (text->size() > kMaxFileBytes) {
      *reason = "the file is larger than 1 MiB";
      return false;
    }
  }
  if (in.bad()) {
    *reason = "cannot read " + path;
    return false;
  }
  return true;
}

bool Watcher::Poll(double nowUnixSeconds) {
  std::string text, unreadable;
  const bool readable = ReadLimitsFile(path_, &text, &unreadable);
  // An unreadable file (gone for a moment while an editor replaces it) is refused like a
  // wrong one, once per episode; the limits in force stay.
  if (!readable) text = "\x01unreadable:" + unreadable;
  // Content equal to the last one parsed is neither logged nor counted, so an unreadable file with
  // an unchanged reason is refused only once.
  if (read_ && text == lastText_) return false;
  const bool first = !read_;
  read_ = true;
  lastText_ = text;

  ParseResult parsed;
  if (readable) {
    parsed = Parse(text);
  } else {
    parsed.refusal = Refusal{0, unreadable};
  }
  std::lock_guard lock(mutex_);
  if (parsed.refusal) {
    ++state_.refusals;
    state_.refusal = parsed.refusal;
    LOGF("Limits: {} refused, line {}: {}; {}", path_, parsed.refusal->line, parsed.refusal->reason,
         state_.loadedUnixSeconds > 0 ? "the limits read before stay in force"
                                      : "no limits in force");
    return false;
  }
  // A first content that is taken is not a reload, but a good file after a first refused one is
  // counted as one.
  if (!first) ++state_.reloads;
  state_.inForce = std::move(parsed.limits);
  state_.refusal.reset();
  state_.loadedUnixSeconds = nowUnixSeconds;
  LOGF("Limits: {} taken, {} limits in force", path_, state_.inForce.size());
  return true;
}

State Watcher::Snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::string Watcher::Metrics() const {
  std::lock_guard lock(mutex_);
  return RenderMetrics(state_);
}

}  // namespace limits
