#include "line_queue.h"

#include <cstring>
#include <utility>

namespace vlog {

LineQueue::LineQueue(size_t capacity) : capacity_(capacity) {
  // Zeroed now, which makes every page resident at once: a burst later adds nothing to the
  // process's memory, however far it fills the halves.
  pending_.bytes = std::make_unique<char[]>(capacity + kNoteRoom);
  taken_.bytes = std::make_unique<char[]>(capacity + kNoteRoom);
}

bool LineQueue::Accepts(size_t length) const {
  const size_t lines = pending_.size - pending_.noteBytes;  // never above capacity_
  return !dropping_ && length <= capacity_ - lines;
}

bool LineQueue::Push(std::initializer_list<std::string_view> pieces) {
  size_t length = 0;
  for (std::string_view p : pieces) length += p.size();
  if (!Accepts(length)) {
    // A line that could never fit says nothing about a reader falling behind.
    if (length <= capacity_) dropping_ = true;
    ++dropped_;
    return false;
  }
  for (std::string_view p : pieces) Append(p);
  return true;
}

bool LineQueue::PushNote(std::string_view line) {
  if (line.size() > kNoteRoom - pending_.noteBytes) return false;
  Append(line);
  pending_.noteBytes += line.size();
  return true;
}

uint64_t LineQueue::TakeDropped() {
  return std::exchange(dropped_, 0);
}

std::string_view LineQueue::Take() {
  std::swap(pending_, taken_);
  pending_.size = 0;
  pending_.noteBytes = 0;
  dropping_ = false;
  return {taken_.bytes.get(), taken_.size};
}

void LineQueue::Append(std::string_view piece) {
  if (piece.empty()) return;
  std::memcpy(pending_.bytes.get() + pending_.size, piece.data(), piece.size());
  pending_.size += piece.size();
}

}  // namespace vlog
